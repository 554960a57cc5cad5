/*
 * Splits off the program's name, parses the remaining arguments, and, under a runtime_limiter,
 * dispatches by mode to the version banner, the collection pass or launch. Each outcome maps to an
 * exit status: a time-out prints its line on standard output and falls through to the normal exit,
 * while usage and other errors go to standard error with the failure status.
 */
#include "cli/front_end.h"

#include "cli/arguments.h"
#include "cli/collection_pass.h"
#include "cli/launch.h"
#include "cli/runtime_limiter.h"
#include "console/text_form.h"
#include "console/version.h"
#include "runtime/deadline.h"
#include "text/utf8.h"

#include <exception>
#include <iostream>

namespace cli {
namespace {

class UsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

void dispatch(const Invocation& inv, const std::string& program) {
  const auto& mode = inv.settings.mode;
  if (mode == "version") {
    std::cout << console::version_banner(program);
    return;
  }
  // This test comes after the version check, so the one-argument form succeeds only for version.
  if (inv.short_form) {
    throw UsageError(usage_text(program));
  }
  if (mode == "discovery_clientes") {
    run_collection_pass(inv.settings, hop_environment(), std::cout, std::cerr);
  } else if (mode.find("launch_") != std::string::npos) {
    launch(mode);
  }
}

} // namespace

int run(std::span<const std::string> argv) {
  const std::string program = argv.empty() ? std::string() : argv[0];
  const auto args = argv.empty() ? argv : argv.subspan(1);
  const auto inv = read_arguments(args);
  if (!inv) {
    std::cout << count_error_line(args.size()) << std::flush;
    return k_exit_failure;
  }
  try {
    // The guard lives only inside the try block, so unwinding restores the outer timer and signal
    // action before any handler writes.
    const runtime_limiter guard(RUNTIME_LIMIT);
    dispatch(*inv, program);
  } catch (const runtime::TimeoutException& e) {
    std::cout << e.what() << '\n';
  } catch (const UsageError& e) {
    std::cerr << e.what() << std::flush;
    return k_exit_failure;
  } catch (const std::exception& e) {
    // The cause may quote a setting or a server's words byte for byte;
    // the line stays UTF-8 whatever they held.
    std::cerr << "Falha na execução: " << text::well_formed_utf8(e.what())
              << '\n'
              << std::flush;
    return k_exit_failure;
  }
  std::cout.flush();
  // A failed write to standard output, including the OK line, turns success into
  // k_exit_output_lost.
  return std::cout ? k_exit_ok : k_exit_output_lost;
}

} // namespace cli
