#pragma once

#include "monitoring/zabbix_sender.h"
#include "runtime/environment.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace monitoring {

/// The sender's settings as environment variables give them, named after
/// zabbix_sender's options: each variable that is set, by name.
using SenderEnvironment = runtime::Environment;

/// The sender's variables: ZABBIX_SERVER, ZABBIX_BATCH_SIZE,
/// ZABBIX_FAILOVER_WAIT and the ZABBIX_TLS_ ones.
std::span<const std::string_view> sender_variables();

/// The server, or the nodes of a cluster, that ZABBIX_SERVER names
/// (`default_server` when it is not set), as parse_zabbix_nodes reads them.
/// Throws ZabbixError.
std::vector<ZabbixServer> zabbix_nodes(const SenderEnvironment& environment,
                                       std::string_view default_server);

/// The options the variables ask for; defaults for those not set (a run
/// waits up to k_default_failover_wait for a cluster or a proxy group, not
/// for a lone server, unless ZABBIX_FAILOVER_WAIT names the bound). Reads the
/// PSK file. Throws ZabbixError naming the variable for a value that cannot
/// be used (an empty one included), a variable that the TLS mode needs and
/// lacks or does not use, and a key that is not 32 to 512 hexadecimal digits
/// (never quoting it), so a run stops before it sends anything.
SenderOptions sender_options(const SenderEnvironment& environment);

} // namespace monitoring
