#include "cli/collection_pass.h"

#include "billing/collect.h"
#include "monitoring/debug_report.h"
#include "monitoring/publication.h"
#include "monitoring/sender_settings.h"
#include "timeseries/store_publication.h"
#include "timeseries/store_settings.h"

#include <string>
#include <utility>
#include <vector>

namespace cli {
namespace {

#ifndef TARVO_DEFAULT_ZABBIX_SERVER
#error "TARVO_DEFAULT_ZABBIX_SERVER must be set by the build"
#endif

billing::DatabaseSettings database_of(const RunSettings& settings) {
  return {.host = settings.db_ip,
          .port = settings.db_port,
          .name = settings.db_name,
          .user = settings.db_user,
          .password = settings.db_password,
          .pop_id = settings.pop_id};
}

// Every row is tagged with the host the Zabbix values go to: the one name
// an installation goes by.
timeseries::StoreTarget store_target_of(const RunSettings& settings) {
  return {.ip = settings.quest_db_ip,
          .port = settings.quest_db_port,
          .identification = settings.zabbix_host};
}

} // namespace

runtime::Environment hop_environment() {
  std::vector<std::string_view> names;
  for (const auto name : monitoring::sender_variables()) {
    names.push_back(name);
  }
  for (const auto name : timeseries::store_variables()) {
    names.push_back(name);
  }
  return runtime::environment_of(names);
}

void run_collection_pass(const RunSettings& settings,
                         const runtime::Environment& environment,
                         std::ostream& out,
                         std::ostream& err) {
  if (settings.zabbix_host == "debug") {
    monitoring::print_debug_report(
        out, billing::collect_clients(database_of(settings)));
    return;
  }
  // Settings that cannot be used end the run before the database is read:
  // a bad key file found after a long query wastes the query.
  monitoring::SenderOptions zabbix_options =
      monitoring::sender_options(environment);
  // A wait for a failover says when it starts and when it ends, as it
  // happens: an operator watching the journal sees why the run is slow.
  zabbix_options.notice = [&err](const std::string& line) {
    err << line << std::flush;
  };
  monitoring::ZabbixSender zabbix(
      monitoring::zabbix_nodes(environment, TARVO_DEFAULT_ZABBIX_SERVER),
      std::move(zabbix_options));
  const timeseries::StoreAccess store = timeseries::store_access(environment);

  const billing::Collection collection =
      billing::collect_clients(database_of(settings));
  // A failed send to Zabbix leaves here as an exception: the store is not
  // written and no "OK" follows.
  const monitoring::PublicationResult published =
      monitoring::publish_to_zabbix(zabbix, settings.zabbix_host, collection);
  if (const auto warning =
          monitoring::refusal_warning(published, settings.zabbix_host)) {
    err << *warning << std::flush;
  }
  // The store's failures are its own lines; the pass goes on to "OK".
  timeseries::publish_to_store(
      store_target_of(settings), collection.clients, out, err, store);
  out << "OK\n";
}

} // namespace cli
