#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace monitoring {

/// The failures that a failover under way explains: the route may come back
/// by itself, so a run may wait for it (FailoverWait).
enum class Failover {
  /// Every node of a cluster refused the connection or could not be
  /// reached: no node is active yet.
  cluster,
  /// The one configured server refused the connection or could not be
  /// reached.
  lone_server,
  /// A redirect led again to an address that took no connection, with no
  /// newer revision: the proxy group has not yet moved the host from a
  /// stopped proxy.
  owner,
};

/// A value could not be handed to the Zabbix server, or the sender's settings
/// (the server's address, an option) cannot be used. The message is in
/// Portuguese; a failed exchange reads "enviar ao Zabbix <server>
/// (<request>): <reason>".
class ZabbixError : public std::runtime_error {
public:
  /// A failure that names no exchange: a setting, or a step of an exchange
  /// that the sender has yet to place (then the message is the reason alone).
  explicit ZabbixError(const std::string& reason)
      : std::runtime_error(reason), m_reason(reason) {}

  /// A failed exchange with the server at `server` ("host:port") for the
  /// request that `request` names ("chave k", or "n valores, chaves a … b");
  /// `failover` when the request was written nowhere and a failover under
  /// way explains the failure.
  ZabbixError(std::string server,
              std::string request,
              std::string reason,
              std::optional<Failover> failover = std::nullopt)
      : std::runtime_error("enviar ao Zabbix " + server + " (" + request
                           + "): " + reason),
        m_server(std::move(server)), m_request(std::move(request)),
        m_reason(std::move(reason)), m_failover(failover) {}

  /// "host:port" of the server; empty when no exchange is named.
  const std::string& server() const { return m_server; }
  /// The request's label; empty when no exchange is named.
  const std::string& request() const { return m_request; }
  /// What went wrong, without the exchange's names.
  const std::string& reason() const { return m_reason; }
  /// Which failover window the failure looks like; none for every other
  /// failure, and for any request that may have reached a server.
  std::optional<Failover> failover() const { return m_failover; }

private:
  std::string m_server;
  std::string m_request;
  std::string m_reason;
  std::optional<Failover> m_failover;
};

} // namespace monitoring
