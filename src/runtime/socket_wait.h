#pragma once

#include "runtime/deadline.h"

#include <optional>

namespace runtime {

/// Waits until socket `fd` is ready for `events` (poll()'s POLLIN, POLLOUT)
/// or `until` passes, which returns false; without `until` the wait has no
/// limit of its own. Every poll is also cut to what the run's bound leaves:
/// throws TimeoutException once the bound is gone. A signal that interrupts
/// the wait goes round again; any other poll() failure throws
/// std::system_error (what "poll", code the errno) at once, since the same
/// poll would only fail the same way again.
bool wait_socket(int fd,
                 short events,
                 std::optional<deadline::Clock::time_point> until);

} // namespace runtime
