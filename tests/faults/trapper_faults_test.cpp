// The Zabbix trapper as a faulty peer: the pass ends at the first failed
// send, what was sent stays sent, the store is never reached.
#include "faults/fault_matrix.h"
#include "faults/fault_run.h"
#include "faults/tcp_peers.h"
#include "faults/tls_peers.h"
#include "monitoring/sender_settings.h"
#include "monitoring/zabbix_sender.h"
#include "support/library_words.h"

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using faults::FakeStore;
using faults::outcome;
using faults::unused_port;
using monitoring::send_zabbix;
using monitoring::SenderTimeouts;
using monitoring::ZabbixError;
using monitoring::ZabbixServer;
using test_support::FakeTrapper;
using test_support::Reply;
using test_support::Script;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using namespace std::chrono_literals;

// k_file keys this file's addresses in fault_address, together with each calling line.
constexpr int k_file = 2;
// The matrix heading for the plain-trapper cases; the TLS cases below record under their own
// heading.
constexpr std::string_view k_peer = "Zabbix trapper";

// The fixed reply of the trapper double, as the client reads it.
const std::size_t k_ok_payload = Reply::ok_bytes().size() - 13;

class TrapperFaults : public faults::FaultRun {
protected:
  static std::string prefix(const FakeTrapper& trapper, std::string_view key) {
    return "Falha na execução: enviar ao Zabbix 127.0.0.1:"
           + std::to_string(trapper.port()) + " (chave " + std::string(key)
           + "): ";
  }

  // A failed send ends the pass: the store is never asked anything.
  static void expect_store_untouched(const FakeStore& store) {
    // Neither the SQL nor the /write fake may have seen a request, because a failed send ends the
    // pass before the store step.
    EXPECT_TRUE(store.sql->requests().empty());
    EXPECT_TRUE(store.rows->requests().empty());
  }

  // Values received, over every request.
  static std::size_t values(const FakeTrapper& trapper) {
    // Values are summed over requests, so per-value and batched runs are both compared with
    // k_fixture_sends.
    std::size_t count = 0;
    for (const auto& request : trapper.received()) {
      count += request.items.size();
    }
    return count;
  }

  static std::vector<std::string> keys(const FakeTrapper& trapper) {
    std::vector<std::string> out;
    for (const auto& r : trapper.received()) {
      out.push_back(r.key);
    }
    return out;
  }

  static std::string sent_text(std::size_t n) {
    return std::to_string(n) + " sent stay sent, store untouched";
  }

  // The sender's two ways of filling requests: where their outcomes differ,
  // a fault is tried in both.
  struct Mode {
    const char* batch; // ZABBIX_BATCH_SIZE, or nullptr for the default
    const char* row;   // what the matrix row adds to the fault's name
  };
  // Without ZABBIX_BATCH_SIZE each value goes in its own request: 27 for the fixture.
  static constexpr Mode k_per_value{nullptr, ""};
  // With 250 per batch the fixture goes in 3 requests: the 4 totals, the discovery document, then
  // 22 client values (4 + 1 + 22 = 27).
  static constexpr Mode k_batched{"250", " (batches of 250)"};

  // Each variable is added only when set, so a nullptr leaves the program's default in place.
  support::RunResult run_in(const Mode& mode,
                            const cli::RunSettings& s,
                            const std::string& zabbix_server,
                            const char* failover_wait = nullptr) const {
    support::RunOptions options;
    if (mode.batch != nullptr) {
      options.env.push_back(std::string("ZABBIX_BATCH_SIZE=") + mode.batch);
    }
    if (failover_wait != nullptr) {
      options.env.push_back(std::string("ZABBIX_FAILOVER_WAIT=")
                            + failover_wait);
    }
    return run(s, zabbix_server, options);
  }

  // What a failover wait that the route ends writes, as a pattern: the
  // failure, what it waits for, then how long it took.
  static std::string waited_for(const std::string& awaited) {
    // awaited is pasted into the pattern unescaped, so callers pass plain words with no regex
    // metacharacters. The time figures are matched loosely because they vary by run.
    return "Aviso: enviar ao Zabbix .*; aguardando até [0-9]+ s que " + awaited
           + " \\(ZABBIX_FAILOVER_WAIT\\)\\.\n"
             "Aviso: a espera terminou após [0-9]+,[0-9] s: "
             "127\\.0\\.0\\.1:[0-9]+ recebeu o pedido, e a publicação "
             "continua\\.\n";
  }
  static constexpr const char* k_cluster_awaited = "um nó do cluster assuma";
};

// The sender alone, with time-outs short enough for a test.
class TrapperClient : public ::testing::Test {};

TEST_F(TrapperFaults, RefusedConnectionEndsTheRunAtTheFirstSend) {
  // A lone server's refusal ends the run at once; a cluster's waits out the
  // bound first (none when it is 0); the error names every node.
  const auto address = faults::fault_address(k_file, __LINE__);
  // Each call takes another unused port, so a and b are two distinct nodes that both refuse.
  const auto node = [&] {
    return address + ":" + std::to_string(faults::unused_port(address));
  };
  const std::string a = node();
  const std::string b = node();
  const std::string none = "nenhum nó aceitou a conexão: " + a
                           + ": conexão recusada; " + b + ": conexão recusada";
  // In batches the first request is the 4 totals, so the error names its first and last key.
  const std::string totals =
      "4 valores, chaves titulos_totais_em_atraso … valor_total_em_aberto";
  FakeStore store(address, faults::complete_table());
  struct Case {
    Mode mode;
    std::string request;
    const char* wait = nullptr; // ZABBIX_FAILOVER_WAIT; nullptr: one server
  };
  for (const auto& c :
       {Case{k_per_value, "chave titulos_totais_em_atraso"},
        Case{k_batched, totals},
        Case{k_batched, totals, "2"},
        Case{k_per_value, "chave titulos_totais_em_atraso", "0"}}) {
    // The row name reads "refused" for a lone server and otherwise "cluster refuses" with the
    // wait, plus the mode's suffix.
    const std::string row =
        (c.wait == nullptr
             ? std::string("refused")
             : std::string("cluster refuses, ZABBIX_FAILOVER_WAIT=") + c.wait)
        + c.mode.row;
    SCOPED_TRACE(row);
    // A wait given means a two-node cluster "a;b"; otherwise only a.
    const std::string nodes = c.wait == nullptr ? a : a + ";" + b;
    const std::string failure =
        "enviar ao Zabbix " + nodes + " (" + c.request
        + "): " + (c.wait == nullptr ? "conexão recusada" : none);
    // "0" is treated as no wait: the run fails at once with no "Aviso" line. "2" waits 2 s first.
    const bool waits = c.wait != nullptr && *c.wait != '0';
    const auto r =
        run_in(c.mode, settings(address, store.rows_port()), nodes, c.wait);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Only a waiting run prints the "Aviso" line with the bound before the fatal line. Both lines
    // name every node.
    EXPECT_EQ(r.err,
              (waits ? "Aviso: " + failure + "; aguardando até " + c.wait
                           + " s que um nó do cluster assuma "
                             "(ZABBIX_FAILOVER_WAIT).\n"
                     : "")
                  + "Falha na execução: " + failure + "\n");
    if (waits) {
      // The bound, and a second or two for the run around it.
      const std::chrono::seconds bound(std::stoi(c.wait));
      EXPECT_GE(r.elapsed, bound);
      EXPECT_LT(r.elapsed, bound + 2s);
    }
    expect_store_untouched(store);
    faults::record(k_peer, row, outcome(r, sent_text(0)), r.elapsed);
  }
}

TEST_F(TrapperFaults, RefusedHalfWayKeepsWhatWasSent) {
  const auto address = faults::fault_address(k_file, __LINE__);
  FakeStore store(address, faults::complete_table());
  struct Case {
    Mode mode;
    // The listener goes after this many answers: per value the 5th request is the document (4
    // totals, then discovery); batched it is the 2nd.
    std::size_t answered; // requests answered before the listener goes
    const char* last_key; // of the requests answered
    const char* failed;   // the error's request, as a pattern
  };
  // The failed request is the one after the document: a client's valor_divida in per-value mode,
  // or the 22-value client batch.
  for (const auto& c : {Case{k_per_value,
                             5,
                             "discovery_clientes",
                             "chave valor_divida\\[-?[0-9]+\\]"},
                        Case{k_batched,
                             2,
                             "discovery_clientes",
                             "22 valores, chaves valor_divida\\[-?[0-9]+\\] … "
                             "titulos_em_atraso\\[None\\]"}}) {
    SCOPED_TRACE(c.failed);
    FakeTrapper trapper;
    trapper.stop_listening_after(c.answered);
    const auto r = run_in(c.mode,
                          settings(address, store.rows_port()),
                          faults::zabbix_server_of(trapper));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const auto sent = keys(trapper);
    // What was sent stays sent: exactly the answered requests, the last being the document.
    ASSERT_EQ(sent.size(), c.answered);
    EXPECT_EQ(sent.back(), c.last_key);
    EXPECT_THAT(r.err,
                ::testing::MatchesRegex(std::string("Falha na execução: enviar "
                                                    "ao Zabbix "
                                                    "127\\.0\\.0\\.1:[0-9]+ "
                                                    "\\(")
                                        + c.failed
                                        + "\\): conexão recusada\n"));
    expect_store_untouched(store);
    faults::record(k_peer,
                   "refused after " + std::to_string(c.answered) + " requests"
                       + c.mode.row,
                   outcome(r, sent_text(c.answered)),
                   r.elapsed);
  }
}

TEST_F(TrapperFaults, SilentTrapperEndsTheRunAfterTheSendersOwnTimeOut) {
  // The one place the suite waits out a real time-out of the program: 15 s.
  const auto address = faults::fault_address(k_file, __LINE__);
  FakeStore store(address, faults::complete_table());
  // The third send (titulos_totais_em_aberto) gets no reply, so the run waits out the program's 15
  // s reply time-out.
  FakeTrapper trapper(Script{Reply::ok(), Reply::ok(), Reply::never_answer()});
  const auto r = run(settings(address, store.rows_port()),
                     faults::zabbix_server_of(trapper));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            prefix(trapper, "titulos_totais_em_aberto")
                + "tempo esgotado aguardando a resposta (15000 ms)\n");
  // Three requests arrived; the third is the one left unanswered.
  EXPECT_EQ(trapper.received().size(), 3U);
  EXPECT_GE(r.elapsed, 15s);
  EXPECT_LT(r.elapsed, 18s);
  expect_store_untouched(store);
  faults::record(k_peer,
                 "never answers (3rd send)",
                 outcome(r, sent_text(3) + "; within 15 s reply time-out"),
                 r.elapsed);
}

TEST_F(TrapperFaults, SlowRepliesWithinTheTimeOutAreFine) {
  const auto address = faults::fault_address(k_file, __LINE__);
  FakeStore store(address, faults::complete_table());
  // 400 ms, a byte-by-byte reply, then 200 ms: all within 15 s, so no send fails.
  FakeTrapper trapper(
      Script{Reply::slow(400ms), Reply::trickle(5ms), Reply::slow(200ms)});
  const auto r = run(settings(address, store.rows_port()),
                     faults::zabbix_server_of(trapper));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "OK\n");
  EXPECT_EQ(trapper.received().size(), faults::k_fixture_sends);
  EXPECT_EQ(store.rows_received(), 11U);
  faults::record(k_peer,
                 "slow (400 ms; byte by byte; 200 ms)",
                 outcome(r, "all 27 values and 11 rows sent"),
                 r.elapsed);
}

TEST_F(TrapperClient, SlowBeyondTheReplyTimeOutFailsThatSend) {
  struct Case {
    const char* name;
    Reply reply;
  };
  const std::vector<Case> cases{
      {"whole reply late", Reply::slow(800ms)},
      // The time-out covers the whole reply, not each byte.
      {"bytes dribbling in", Reply::trickle(20ms)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTrapper trapper(Script{c.reply});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(
        [&] {
          // Both time-outs are 200 ms, so a reply that is late either way fails after about 200
          // ms.
          send_zabbix(ZabbixServer{"127.0.0.1", trapper.port()},
                      "h",
                      "k",
                      "v",
                      SenderTimeouts{200ms, 200ms});
        },
        ThrowsMessage<ZabbixError>(
            HasSubstr("tempo esgotado aguardando a resposta (200 ms)")));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 190ms);
    // The failure must come near 200 ms, not after the whole slow reply.
    EXPECT_LT(elapsed, 700ms);
  }
  faults::record(k_peer,
                 "slow beyond the reply time-out",
                 "library, time-out 200 ms: ZabbixError \"tempo esgotado "
                 "aguardando a resposta (200 ms)\", late or dribbling alike",
                 200ms);
}

TEST_F(TrapperFaults, GarbageReplyEndsTheRunAtThatSend) {
  const auto address = faults::fault_address(k_file, __LINE__);
  FakeStore store(address, faults::complete_table());
  struct Case {
    Mode mode;
    std::size_t document; // the request that carries the document
  };
  for (const auto& c : {Case{k_per_value, 5}, Case{k_batched, 2}}) {
    SCOPED_TRACE(c.document);
    // Replies before the document are normal; the document's own reply (5th per value, 2nd
    // batched) is garbage.
    Script script(c.document - 1, Reply::ok());
    script.push_back(Reply::garbage());
    FakeTrapper trapper(script);
    const auto r = run_in(c.mode,
                          settings(address, store.rows_port()),
                          faults::zabbix_server_of(trapper));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              prefix(trapper, "discovery_clientes")
                  + "resposta sem o cabeçalho ZBXD\n");
    // The garbage reply ends the run at that request, so nothing is sent after the document.
    EXPECT_EQ(trapper.received().size(), c.document);
    expect_store_untouched(store);
    faults::record(k_peer,
                   std::string("garbage (HTTP reply to the document)")
                       + c.mode.row,
                   outcome(r, sent_text(c.document)),
                   r.elapsed);
  }
}

TEST_F(TrapperFaults, ReplyCutInTheBodyEndsTheRunAtThatSend) {
  const auto address = faults::fault_address(k_file, __LINE__);
  FakeStore store(address, faults::complete_table());
  // Only the second send (valor_total_divida) gets a cut reply.
  FakeTrapper trapper(Script{Reply::ok(), Reply::cut(20)});
  const auto r = run(settings(address, store.rows_port()),
                     faults::zabbix_server_of(trapper));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            prefix(trapper, "valor_total_divida") + "resposta curta (7 de "
                + std::to_string(k_ok_payload) + " bytes)\n");
  EXPECT_EQ(trapper.received().size(), 2U);
  expect_store_untouched(store);
  faults::record(k_peer,
                 "cut mid-way (20 bytes of the reply)",
                 outcome(r, sent_text(2)),
                 r.elapsed);
}

TEST_F(TrapperClient, UnansweredConnectFailsAfterTheConnectTimeOut) {
  // 3 s in a run, per resolved address.
  const auto address = faults::fault_address(k_file, __LINE__);
  const faults::UnansweredSyns peer(address);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(
      [&] {
        // The peer accepts no connection, so only the 200 ms connect time-out ends the send.
        send_zabbix(ZabbixServer{address, peer.port()},
                    "h",
                    "k",
                    "v",
                    SenderTimeouts{200ms, 200ms});
      },
      ThrowsMessage<ZabbixError>(
          HasSubstr("(chave k): tempo esgotado ao conectar (200 ms)")));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_GE(elapsed, 190ms);
  EXPECT_LT(elapsed, 1s);
  faults::record(k_peer,
                 "never answers the connection (SYN dropped)",
                 "library, connect time-out 200 ms (3 s in a run): "
                 "ZabbixError \"tempo esgotado ao conectar (200 ms)\"",
                 elapsed);
}

TEST_F(TrapperClient, ClusterNodeThatNeverConnectsCostsOneConnectTimeOut) {
  // The node that took a request takes the next ones: the silent node is
  // waited for once per run, not once per request.
  const auto address = faults::fault_address(k_file, __LINE__);
  const faults::UnansweredSyns black_hole(address);
  FakeTrapper trapper;
  // The first node drops connections; the second is a working trapper.
  monitoring::ZabbixSender sender(
      {ZabbixServer{address, black_hole.port()},
       ZabbixServer{"127.0.0.1", trapper.port()}},
      monitoring::SenderOptions{SenderTimeouts{200ms, 200ms}, 1, {}});
  const auto timed_send = [&](const char* key) {
    monitoring::Request request("h");
    request.add(key, "v");
    const auto start = std::chrono::steady_clock::now();
    sender.send(request);
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
  };
  // The first request pays one connect time-out at the silent node before the second node takes
  // it.
  const auto first = timed_send("k1");
  EXPECT_GE(first, 190ms);
  // Under 150 ms shows the second request started at the node that took the first and never waited
  // on the silent one.
  EXPECT_LT(timed_send("k2"), 150ms);
  EXPECT_EQ(trapper.received().size(), 2U);
  faults::record(k_peer,
                 "cluster: first node never answers the connection",
                 "library, connect time-out 200 ms (3 s in a run): the "
                 "second node takes the request and the ones after it",
                 first);
}

TEST_F(TrapperClient, ClusterWithNoNodeToBeReachedNamesEveryNode) {
  const auto address = faults::fault_address(k_file, __LINE__);
  const faults::UnansweredSyns black_hole(address);
  const auto refusing = faults::unused_port(address);
  // One node refuses, one has no resolvable name and one never completes a connect, so each way of
  // failing is named.
  monitoring::ZabbixSender sender(
      {ZabbixServer{address, refusing},
       ZabbixServer{"nonexistent.invalid", 10051},
       ZabbixServer{address, black_hole.port()}},
      monitoring::SenderOptions{SenderTimeouts{200ms, 200ms}, 1, {}});
  monitoring::Request request("h");
  request.add("k", "v");
  const auto start = std::chrono::steady_clock::now();
  try {
    sender.send(request);
    ADD_FAILURE() << "no ZabbixError";
  } catch (const ZabbixError& e) {
    const auto node = [&](std::uint16_t port) {
      return address + ":" + std::to_string(port);
    };
    // e.server() lists every node, ';'-joined in configured order.
    EXPECT_EQ(e.server(),
              node(refusing) + ";nonexistent.invalid:10051;"
                  + node(black_hole.port()));
    EXPECT_EQ(e.request(), "chave k");
    // The name-resolution cause is matched loosely with ".*" because its text comes from the
    // resolver.
    EXPECT_THAT(e.reason(),
                ::testing::MatchesRegex(
                    "nenhum nó aceitou a conexão: " + node(refusing)
                    + ": conexão recusada; nonexistent\\.invalid:10051: nome "
                      "não resolvido: .*; "
                    + node(black_hole.port())
                    + ": tempo esgotado ao conectar \\(200 ms\\)"));
  }
  // The whole search costs one connect time-out (the silent node) plus two immediate failures,
  // well under 1 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(TrapperClient, FailoverWrapsRoundFromTheNodeThatTookTheLastRequest) {
  // Each request starts at the node that took the one before; when that is
  // the last node, the search wraps round to the first, each node once.
  const auto address = faults::fault_address(k_file, __LINE__);
  const auto node = [&](std::uint16_t port) {
    return address + ":" + std::to_string(port);
  };
  const auto dead = faults::unused_port(address);
  FakeTrapper second;
  FakeTrapper third;
  // Each working trapper takes exactly one request and then refuses.
  second.stop_listening_after(1);
  third.stop_listening_after(1);
  monitoring::ZabbixSender sender(
      {ZabbixServer{address, dead},
       ZabbixServer{"127.0.0.1", second.port()},
       ZabbixServer{"127.0.0.1", third.port()}},
      monitoring::SenderOptions{SenderTimeouts{200ms, 200ms}, 1, {}});
  const auto send = [&](const char* key) {
    monitoring::Request request("h");
    request.add(key, "v");
    sender.send(request);
  };
  send("k1"); // the first node refuses, the second takes it
  send("k2"); // the second is gone, the third takes it
  // k3 starts at the third node (which took k2), wraps to the dead first and then tries the
  // second. The reason lists the nodes in that order, each once.
  EXPECT_THAT(
      [&] { send("k3"); },
      ::testing::Throws<ZabbixError>(::testing::Property(
          &ZabbixError::reason,
          Eq("nenhum nó aceitou a conexão: 127.0.0.1:"
             + std::to_string(third.port()) + ": conexão recusada; "
             + node(dead) + ": conexão recusada; 127.0.0.1:"
             + std::to_string(second.port()) + ": conexão recusada"))));
  EXPECT_EQ(second.received().size(), 1U);
  EXPECT_EQ(third.received().size(), 1U);
}

TEST_F(TrapperClient, ReplyCutInTheHeader) {
  // Only 7 of the 13 header bytes arrive, so the failure is a short header rather than a short
  // payload.
  FakeTrapper trapper(Script{Reply::cut(7)});
  EXPECT_THAT(
      [&] {
        send_zabbix(ZabbixServer{"127.0.0.1", trapper.port()}, "h", "k", "v");
      },
      ThrowsMessage<ZabbixError>(
          HasSubstr("(chave k): cabeçalho curto na resposta (7 de 13 bytes)")));
}

TEST_F(TrapperFaults, FailedResponseEndsTheRunAtThatSend) {
  const auto address = faults::fault_address(k_file, __LINE__);
  FakeStore store(address, faults::complete_table());
  // The fourth reply is a failure, so the fourth total, valor_total_em_aberto, ends the run.
  FakeTrapper trapper(
      Script{Reply::ok(), Reply::ok(), Reply::ok(), Reply::failure()});
  const auto r = run(settings(address, store.rows_port()),
                     faults::zabbix_server_of(trapper));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            prefix(trapper, "valor_total_em_aberto")
                + "o servidor respondeu \"failed\": cannot parse as a valid "
                  "JSON object\n");
  EXPECT_EQ(trapper.received().size(), 4U);
  expect_store_untouched(store);
  faults::record(k_peer,
                 "error reply (\"response\":\"failed\")",
                 outcome(r, sent_text(4)),
                 r.elapsed);
}

TEST_F(TrapperFaults, RefusedValuesAreReportedAndTheRunGoesOn) {
  // The trapper has no credentials of its own: a host it does not know, a
  // sender address outside the items' allowed hosts or a host that requires
  // encryption are counted as failed in a "success" reply.
  const auto address = faults::fault_address(k_file, __LINE__);
  FakeStore store(address, faults::complete_table());
  const std::string host_hint =
      "Aviso: o servidor Zabbix recusou 27 de 27 valores do host "
      "\"pop-centro\", entre eles os totais ou a descoberta: confira se "
      "existe um host com esse nome exato, se o template está vinculado a "
      "ele, se os hosts permitidos dos itens incluem este coletor e se o host "
      "exige criptografia.\n";
  struct Case {
    const char* fault;
    Mode mode;
    Script script;
    std::string warning;
  };
  // Per value every one of the 27 replies reports failed items, and in batches all 3. Both count
  // 27 of 27 and give the host hint.
  const std::vector<Case> cases{
      {"credentials refused (every value failed)",
       k_per_value,
       Script(faults::k_fixture_sends, Reply::failed_items()),
       host_hint},
      {"credentials refused (every value failed)",
       k_batched,
       Script(3, Reply::failed_items()),
       host_hint},
      // The clients this run discovered have no items yet.
      {"credentials refused (clients' values failed)",
       k_batched,
       Script{Reply::ok(), Reply::ok(), Reply::failed_items()},
       "Aviso: o servidor Zabbix recusou 22 de 27 valores do host "
       "\"pop-centro\", todos de clientes: é o esperado para os clientes "
       "descobertos nesta execução, cujos itens só passam a existir a partir "
       "da próxima.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + c.mode.row);
    FakeTrapper trapper(c.script);
    // The store is shared by all cases, so rows are counted as the change in this run.
    const auto rows_before = store.rows_received();
    const auto r = run_in(c.mode,
                          settings(address, store.rows_port()),
                          faults::zabbix_server_of(trapper));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.warning);
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(store.rows_received() - rows_before, 11U);
    faults::record(k_peer,
                   std::string(c.fault) + c.mode.row,
                   outcome(r, "the run goes on; 11 rows written"),
                   r.elapsed);
  }
}

// A cluster's nodes in ZABBIX_SERVER: a node that cannot be connected to
// hands the request on to the next; when none can be for a while (a node
// taking over, a server back), the run waits and sends that request then.
// Every value still lands, once.
TEST_F(TrapperFaults, ClusterNodeThatCannotBeReachedHandsTheValuesOn) {
  const auto address = faults::fault_address(k_file, __LINE__);
  FakeStore store(address, faults::complete_table());
  // The trailing ';' lets this refusing node be put in front of the trapper's address in
  // ZABBIX_SERVER.
  const std::string refusing =
      address + ":" + std::to_string(faults::unused_port(address)) + ";";
  struct Case {
    const char* fault;
    std::string before; // ZABBIX_SERVER before the trapper
    // The trapper refuses for 1 s after the document, and the run waits
    // for this; nullptr: it never refuses.
    const char* awaited = nullptr;
    const char* wait = nullptr; // ZABBIX_FAILOVER_WAIT
  };
  const std::vector<Case> cases{
      {"cluster: first node refuses", refusing},
      {"cluster: first node's name does not resolve", "nonexistent.invalid;"},
      {"cluster: every node refuses for 1 s", refusing, k_cluster_awaited},
      {"lone server refuses for 1 s, ZABBIX_FAILOVER_WAIT=5",
       "",
       "o servidor volte a aceitar conexões",
       "5"},
  };
  for (const auto& c : cases) {
    for (const Mode& mode : {k_per_value, k_batched}) {
      SCOPED_TRACE(std::string(c.fault) + mode.row);
      FakeTrapper trapper;
      // 3 requests in batches, 27 per value. Even with a refused request this count holds, because
      // it is sent only after the wait.
      const std::size_t requests = mode.batch != nullptr ? 3 : 27;
      if (c.awaited != nullptr) {
        // The trapper refuses right after the document (2nd batched request, 5th per value) and
        // listens again after 1 s.
        trapper.stop_listening_after(mode.batch != nullptr ? 2 : 5);
        trapper.listen_again_after(1s);
      }
      const auto r = run_in(mode,
                            settings(address, store.rows_port()),
                            c.before + faults::zabbix_server_of(trapper),
                            c.wait);
      EXPECT_EQ(r.status, 0) << r.err;
      if (c.awaited != nullptr) {
        EXPECT_THAT(r.err, ::testing::MatchesRegex(waited_for(c.awaited)));
        EXPECT_GE(r.elapsed, 1s);
      } else {
        EXPECT_EQ(r.err, "");
      }
      EXPECT_EQ(r.out, "OK\n");
      // Each request once, the refused one only after the wait.
      EXPECT_EQ(trapper.received().size(), requests);
      // The value count equals the fixture's sends, so no value was sent twice and none was lost.
      EXPECT_EQ(values(trapper), faults::k_fixture_sends);
      faults::record(k_peer,
                     std::string(c.fault) + mode.row,
                     outcome(r, "every value arrives once"),
                     r.elapsed);
    }
  }
}

// A proxy group's member that does not own the host answers with a redirect
// in the middle of the pass: the request is sent again to the owner, which
// takes the rest of the pass; every value lands once, no refusal is counted.
TEST_F(TrapperFaults, RedirectMidPassMovesTheRestOfThePassToTheOwner) {
  const auto address = faults::fault_address(k_file, __LINE__);
  FakeStore store(address, faults::complete_table());
  const std::string dead =
      "127.0.0.1:" + std::to_string(faults::unused_port("127.0.0.1"));
  struct Case {
    Mode mode;
    std::size_t answered_first; // requests the first trapper answers
    // Rounds in which the member names a stopped owner (revision 1) before
    // the group moves the host (revision 2); each round is the member's
    // redirect and, after the owner's refusal, the same redirect again.
    std::size_t dead_rounds;
    // Requests the new owner first refuses whole, not yet configured with
    // the host.
    std::size_t unconfigured = 0;
  };
  // Per value: the totals' first value; in batches: the totals and the
  // document, then the clients' batch is redirected.
  for (const auto& c : {Case{k_per_value, 1, 0},
                        Case{k_batched, 2, 0},
                        Case{k_per_value, 1, 2},
                        Case{k_batched, 2, 2},
                        Case{k_per_value, 1, 2, 2},
                        Case{k_batched, 2, 2, 1}}) {
    const std::string row =
        std::string(c.dead_rounds == 0 ? "redirect mid-pass"
                    : c.unconfigured == 0
                        ? "redirect to a stopped owner, then a newer revision"
                        : "stopped owner, then a new owner not yet configured")
        + c.mode.row;
    SCOPED_TRACE(row);
    // The new owner first answers unconfigured times with every item failed, and then normally.
    FakeTrapper owner(Script(c.unconfigured, Reply::failed_items()));
    FakeTrapper member;
    // The member answers answered_first requests, then 2 × dead_rounds redirects to the dead owner
    // at revision 1, and last a redirect to the real owner, at revision 2 if the dead one came
    // first.
    Script script(c.answered_first, Reply::ok());
    script.insert(script.end(), 2 * c.dead_rounds, Reply::redirect(dead, 1));
    script.push_back(Reply::redirect(faults::zabbix_server_of(owner),
                                     c.dead_rounds == 0 ? 1 : 2));
    member.follow(std::move(script));
    const std::size_t rows_before = store.rows->requests().size();
    const auto r = run_in(c.mode,
                          settings(address, store.rows_port()),
                          faults::zabbix_server_of(member));
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.dead_rounds == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err,
                  ::testing::MatchesRegex(waited_for(
                      "o grupo de proxies passe o host a outro proxy, numa "
                      "revisão mais nova")));
      EXPECT_THAT(r.err,
                  HasSubstr("redirecionado de novo para " + dead
                            + " (revisão 1), que não aceitou a conexão: "
                              "conexão recusada; "));
    }
    EXPECT_EQ(r.out, "OK\n");
    const auto at_member = member.received();
    const auto at_owner = owner.received();
    // E.g. Case{k_batched, 2, 2, 1}: redirected = 1 + 2·2 = 5, so the member receives 2 + 5 = 7
    // requests.
    const std::size_t redirected = 1 + 2 * c.dead_rounds;
    ASSERT_EQ(at_member.size(), c.answered_first + redirected);
    ASSERT_FALSE(at_owner.empty());
    // The owner's first request is the redirected one, byte for byte.
    EXPECT_EQ(at_owner.front().raw, at_member.back().raw);
    for (std::size_t i = 0; i <= c.unconfigured && i < at_owner.size(); ++i) {
      EXPECT_EQ(at_owner[i].raw, at_member.back().raw);
    }
    // Copies that went to the member and were redirected, and the owner's refused resends, are
    // subtracted. What remains must be each of the 27 values once.
    EXPECT_EQ(values(member) - redirected * at_member.back().items.size()
                  + values(owner)
                  - c.unconfigured * at_owner.front().items.size(),
              faults::k_fixture_sends);
    // The pass continues to the store: exactly one more /write request.
    EXPECT_EQ(store.rows->requests().size(), rows_before + 1);
    faults::record(k_peer,
                   row,
                   outcome(r, "the owner takes the rest, each value once"),
                   r.elapsed);
  }
}

TEST_F(TrapperFaults, ClusterNodeThatFailsMidRequestEndsThePass) {
  // Bytes were written: the values may have reached the first node, so they
  // must not go to a second one, nor to the first again after a wait.
  const auto address = faults::fault_address(k_file, __LINE__);
  FakeStore store(address, faults::complete_table());
  // The first node closes after taking the request's bytes, with the second node and a 5 s wait
  // both available.
  FakeTrapper first(Script{Reply::close_early()});
  FakeTrapper second;
  const auto r = run_in(k_per_value,
                        settings(address, store.rows_port()),
                        faults::zabbix_server_of(first) + ";"
                            + faults::zabbix_server_of(second),
                        "5");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            prefix(first, "titulos_totais_em_atraso")
                + "conexão fechada sem resposta\n");
  // Neither a retry on the first node nor a hand-off to the second is allowed, since the values
  // may already have arrived.
  EXPECT_EQ(first.received().size(), 1U);
  EXPECT_TRUE(second.received().empty());
  expect_store_untouched(store);
  faults::record(
      k_peer,
      "cluster: first node closes mid-request, ZABBIX_FAILOVER_WAIT=5",
      outcome(r, "second node untouched, " + sent_text(0)),
      r.elapsed);
}

TEST_F(TrapperFaults, TrapperClosingBeforeReadingEndsTheRunWithoutASignal) {
  const auto address = faults::fault_address(k_file, __LINE__);
  FakeStore store(address, faults::complete_table());
  // The fifth request, the document, is read by nobody: the connection is closed before reading
  // it.
  FakeTrapper trapper(Script{Reply::ok(),
                             Reply::ok(),
                             Reply::ok(),
                             Reply::ok(),
                             Reply::close_before_reading()});
  const auto r = run(settings(address, store.rows_port()),
                     faults::zabbix_server_of(trapper));
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err,
              ::testing::StartsWith(prefix(trapper, "discovery_clientes")));
  // The fake still counts the fifth request, while the matrix records 4 as sent because the
  // document got no reply.
  EXPECT_EQ(trapper.received().size(), 5U);
  expect_store_untouched(store);
  faults::record(k_peer,
                 "closes early (before reading the document)",
                 outcome(r, sent_text(4)),
                 r.elapsed);
}

TEST_F(TrapperClient, LargeRequestToAClosedConnectionIsAnErrorNotSigpipe) {
  // In this process SIGPIPE still has its default action: a write to the
  // closed connection must come back as EPIPE or a reset.
  FakeTrapper trapper(Script{Reply::close_before_reading()});
  // An 8 MiB value, so the write is still running when the peer has closed.
  const std::string value(8U << 20U, 'x');
  EXPECT_THAT(
      [&] {
        send_zabbix(ZabbixServer{"127.0.0.1", trapper.port()}, "h", "k", value);
      },
      ThrowsMessage<ZabbixError>(HasSubstr("(chave k): ")));
}

// TLS peers that will not, or cannot, complete a handshake, and the checks
// of the server's certificate. openssl s_server plays a server that knows
// another identity or key, or shows another certificate.
class TrapperTls : public TrapperFaults {
protected:
  // 300 ms for both the connect and reply time-outs.
  static constexpr SenderTimeouts k_fast{300ms, 300ms};

  // Options are built through sender_options from variables, as a run would build them.
  monitoring::SenderOptions psk(const std::string& identity,
                                const std::string& key_file) const {
    return monitoring::sender_options({{"ZABBIX_TLS_CONNECT", "psk"},
                                       {"ZABBIX_TLS_PSK_IDENTITY", identity},
                                       {"ZABBIX_TLS_PSK_FILE", key_file}});
  }

  // The issuer is always required; a subject check is added only when one is given.
  monitoring::SenderOptions cert(const std::string& subject = {}) const {
    monitoring::SenderEnvironment env{
        {"ZABBIX_TLS_CONNECT", "cert"},
        {"ZABBIX_TLS_CA_FILE", m_files.path("ca.pem")},
        {"ZABBIX_TLS_CERT_FILE", m_files.path("client.pem")},
        {"ZABBIX_TLS_KEY_FILE", m_files.path("client.key")},
        {"ZABBIX_TLS_SERVER_CERT_ISSUER", "CN=Tarvo Test CA"}};
    if (!subject.empty()) {
      env.emplace("ZABBIX_TLS_SERVER_CERT_SUBJECT", subject);
    }
    return monitoring::sender_options(env);
  }

  std::vector<std::string> psk_server(const std::string& identity,
                                      const std::string& hex) const {
    // s_server with no certificate, offering one PSK identity and key in hex.
    return {"-nocert", "-psk", hex, "-psk_identity", identity};
  }

  std::vector<std::string> cert_server(const std::string& name) const {
    return {"-cert",
            m_files.path(name + ".pem"),
            "-key",
            m_files.path(name + ".key")};
  }

  // m_files holds the test's CA, certificates, keys and PSK file under paths from path().
  faults::TlsFiles m_files;
};

TEST_F(TrapperTls, HandshakesThatCannotSucceedFailClearlyWithinTheTimeOut) {
  const auto address = faults::fault_address(k_file, __LINE__);
  const std::string other_key = m_files.path("other_psk.key");
  // 64 hex digits, a key of the same length that differs from the test's PSK.
  const std::string other_hex(64, 'a');
  std::ofstream(other_key) << other_hex << "\n";
  const std::string subject = "CN=tarvo-trapper,O=Tarvo";

  struct Case {
    const char* fault;
    std::vector<std::string> server; // s_server's arguments; empty: no s_server
    monitoring::SenderOptions client;
    std::string reason; // what the failure says, from its start
  };
  std::vector<Case> cases;
  cases.push_back({"credentials refused (PSK identity unknown to the server)",
                   psk_server("outra", m_files.psk_hex()),
                   psk("tarvo", m_files.path("psk.key")),
                   "negociação TLS: "});
  cases.push_back({"credentials refused (another PSK)",
                   psk_server("tarvo", other_hex),
                   psk("tarvo", m_files.path("psk.key")),
                   "negociação TLS: "});
  cases.push_back({"credentials refused (server certificate from another CA)",
                   cert_server("foreign"),
                   cert(),
                   "negociação TLS: certificate verify failed (unable to get "
                   "local issuer certificate)"});
  cases.push_back({"credentials refused (server certificate subject differs)",
                   cert_server("server"),
                   cert("CN=outro,O=Tarvo"),
                   "certificado do servidor: assunto \"" + subject
                       + "\", esperado \"CN=outro,O=Tarvo\""});
  // The handshakes that succeed reach the request, which s_server never
  // answers.
  cases.push_back({"never answers (after a PSK handshake)",
                   psk_server("tarvo", m_files.psk_hex()),
                   psk("tarvo", m_files.path("psk.key")),
                   "tempo esgotado aguardando a resposta (300 ms)"});
  cases.push_back({"never answers (after a certificate handshake)",
                   cert_server("server"),
                   cert(subject),
                   "tempo esgotado aguardando a resposta (300 ms)"});
  // By reference and not const, because each case's options are changed and then moved into the
  // sender.
  for (auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Every case gets the short time-outs, whatever its options held.
    c.client.timeouts = k_fast;
    const faults::OpenSslServer server(address, c.server);
    monitoring::ZabbixSender sender(ZabbixServer{address, server.port()},
                                    std::move(c.client));
    monitoring::Request request("pop-centro");
    request.add("titulos_totais_em_atraso", "3");
    const auto start = std::chrono::steady_clock::now();
    try {
      sender.send(request);
      ADD_FAILURE() << "no ZabbixError";
    } catch (const ZabbixError& e) {
      EXPECT_THAT(e.reason(), ::testing::StartsWith(c.reason));
      // Neither key's hex may appear anywhere in the error text.
      EXPECT_EQ(std::string(e.what()).find(m_files.psk_hex()),
                std::string::npos);
      EXPECT_EQ(std::string(e.what()).find(other_hex), std::string::npos);
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - start);
      EXPECT_LT(elapsed, 1s);
      faults::record("Zabbix trapper (TLS)",
                     c.fault,
                     "library, time-outs 300 ms: ZabbixError \"" + e.reason()
                         + "\"",
                     elapsed);
    }
  }
}

TEST_F(TrapperTls, PeersThatTakeTheConnectionButNotTheHandshake) {
  const auto address = faults::fault_address(k_file, __LINE__);
  // Each sender takes its options, key included, for itself.
  const auto client = [&] {
    auto options = psk("tarvo", m_files.path("psk.key"));
    options.timeouts = k_fast;
    return options;
  };
  {
    SCOPED_TRACE("silent");
    // The peer accepts the connection but never answers the ClientHello, so the handshake waits
    // out the 300 ms time-out.
    const faults::SilentPeer peer(address);
    monitoring::ZabbixSender sender(ZabbixServer{address, peer.port()},
                                    client());
    monitoring::Request request("pop-centro");
    request.add("k", "v");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT([&] { sender.send(request); },
                ThrowsMessage<ZabbixError>(HasSubstr(
                    "(chave k): tempo esgotado na negociação TLS (300 ms)")));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_GE(elapsed, 290ms);
    EXPECT_LT(elapsed, 1s);
    faults::record("Zabbix trapper (TLS)",
                   "never answers the handshake",
                   "library, reply time-out 300 ms (15 s in a run): "
                   "ZabbixError \"tempo esgotado na negociação TLS (300 ms)\"",
                   elapsed);
  }
  {
    SCOPED_TRACE("closes");
    // Reads the first bytes of the handshake as if they were a request,
    // then closes.
    FakeTrapper trapper(Script{Reply::close_early()});
    monitoring::ZabbixSender sender(ZabbixServer{"127.0.0.1", trapper.port()},
                                    client());
    monitoring::Request request("pop-centro");
    request.add("k", "v");
    EXPECT_THAT(
        [&] { sender.send(request); },
        ThrowsMessage<ZabbixError>(HasSubstr("(chave k): negociação TLS: ")));
    faults::record("Zabbix trapper (TLS)",
                   "closes early (mid-handshake)",
                   "library: ZabbixError \"negociação TLS: …\"",
                   0ms);
  }
}

TEST_F(TrapperTls, ARunOverPskReachesAClusterNodeThatSpeaksTls) {
  // The same credentials serve every node and every redirect's address: a
  // first node that refuses, or one that redirects to the owner; the owner
  // terminates TLS with the key and takes every value, in both modes.
  const auto address = faults::fault_address(k_file, __LINE__);
  FakeStore store(address, faults::complete_table());
  // An unused port gives a first node that refuses, ahead of the TLS trapper.
  const auto refusing = address + ":" + std::to_string(unused_port(address));
  const test_support::TrapperPsk psk{"tarvo", m_files.psk_hex()};
  for (const bool redirect : {false, true}) {
    for (const Mode& mode : {k_per_value, k_batched}) {
      const std::string row =
          std::string(redirect ? "redirect: PSK to the owner"
                               : "cluster: PSK to the second node")
          + mode.row;
      SCOPED_TRACE(row);
      // Both trappers speak TLS with the same identity and key, so the run's one PSK setting must
      // serve a redirect's address too.
      FakeTrapper trapper(Script{}, psk);
      FakeTrapper member(
          Script{Reply::redirect(faults::zabbix_server_of(trapper), 1)}, psk);
      support::RunOptions options;
      options.env = {"ZABBIX_TLS_CONNECT=psk",
                     "ZABBIX_TLS_PSK_IDENTITY=tarvo",
                     "ZABBIX_TLS_PSK_FILE=" + m_files.path("psk.key")};
      if (mode.batch != nullptr) {
        options.env.push_back(std::string("ZABBIX_BATCH_SIZE=") + mode.batch);
      }
      // Without a redirect the run is given "refusing;trapper"; with a redirect it is given only
      // the member.
      const auto r = run(settings(address, store.rows_port()),
                         redirect ? faults::zabbix_server_of(member)
                                  : refusing + ";"
                                        + faults::zabbix_server_of(trapper),
                         options);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "OK\n");
      // The trapper receives every value in both modes, whether it was reached through the cluster
      // or through the redirect.
      EXPECT_EQ(values(trapper), faults::k_fixture_sends);
      faults::record("Zabbix trapper (TLS)",
                     row,
                     outcome(r, "every value arrives through TLS"),
                     r.elapsed);
    }
  }
}

TEST_F(TrapperTls, ARunWhoseHandshakeIsRefusedNeverShowsTheKey) {
  const auto address = faults::fault_address(k_file, __LINE__);
  FakeStore store(address, faults::complete_table());
  const faults::OpenSslServer server(address,
                                     psk_server("outra", m_files.psk_hex()));
  support::RunOptions options;
  options.env = {"ZABBIX_BATCH_SIZE=250",
                 "ZABBIX_TLS_CONNECT=psk",
                 "ZABBIX_TLS_PSK_IDENTITY=tarvo",
                 "ZABBIX_TLS_PSK_FILE=" + m_files.path("psk.key")};
  // The only server is s_server knowing another identity, so the first batch, the 4 totals, fails
  // the handshake.
  const auto r = run(settings(address, store.rows_port()),
                     address + ":" + std::to_string(server.port()),
                     options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(
      r.err,
      ::testing::StartsWith("Falha na execução: enviar ao Zabbix " + address
                            + ":" + std::to_string(server.port())
                            + " (4 valores, chaves titulos_totais_em_atraso … "
                              "valor_total_em_aberto): negociação TLS: "));
  // The PSK's hex must not appear on either stream.
  EXPECT_EQ(r.out.find(m_files.psk_hex()), std::string::npos);
  EXPECT_EQ(r.err.find(m_files.psk_hex()), std::string::npos);
  expect_store_untouched(store);
  faults::record("Zabbix trapper (TLS)",
                 "credentials refused (PSK identity), a run in batches",
                 outcome(r, "nothing sent, store untouched, key not shown"),
                 r.elapsed);
}

TEST_F(TrapperTls, UnusableCredentialsAreAClearErrorBeforeAnySend) {
  struct Case {
    const char* name;
    const char* variable; // replaced in a complete certificate setting
    std::string value;
    std::string error;
  };
  // Each case starts from a complete certificate setting and replaces one variable. The CRL case
  // adds a variable that the base setting does not have.
  const std::vector<Case> cases{
      {"CA file absent",
       "ZABBIX_TLS_CA_FILE",
       m_files.path("absent.pem"),
       "ZABBIX_TLS_CA_FILE=\"" + m_files.path("absent.pem") + "\": <cause>"},
      {"certificate file holds a key",
       "ZABBIX_TLS_CERT_FILE",
       m_files.path("client.key"),
       "ZABBIX_TLS_CERT_FILE=\"" + m_files.path("client.key") + "\": <cause>"},
      {"key of another certificate",
       "ZABBIX_TLS_KEY_FILE",
       m_files.path("server.key"),
       "ZABBIX_TLS_KEY_FILE=\"" + m_files.path("server.key")
           + "\": a chave não corresponde ao certificado de "
             "ZABBIX_TLS_CERT_FILE"},
      {"revocation list absent",
       "ZABBIX_TLS_CRL_FILE",
       m_files.path("absent.crl"),
       "ZABBIX_TLS_CRL_FILE=\"" + m_files.path("absent.crl") + "\": <cause>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    monitoring::SenderEnvironment env{
        {"ZABBIX_TLS_CONNECT", "cert"},
        {"ZABBIX_TLS_CA_FILE", m_files.path("ca.pem")},
        {"ZABBIX_TLS_CERT_FILE", m_files.path("client.pem")},
        {"ZABBIX_TLS_KEY_FILE", m_files.path("client.key")}};
    // operator[] inserts the variable when absent and overwrites it when present.
    env[c.variable] = c.value;
    EXPECT_THAT(
        [&] {
          // The error must come from building the sender, before any send: port 1 is never
          // contacted.
          const monitoring::ZabbixSender sender(
              ZabbixServer{"127.0.0.1", 1}, monitoring::sender_options(env));
        },
        ThrowsMessage<ZabbixError>(test_support::with_library_cause(c.error)));
  }
}

} // namespace
