#include "monitoring/sender_settings.h"
#include "monitoring/zabbix_sender.h"
#include "monitoring/zabbix_server.h"
#include "runtime/deadline.h"
#include "support/fake_trapper.h"
#include "support/library_words.h"
#include "support/scratch_dir.h"
#include "support/sockets.h"
#include "transport/fd.h"

#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <variant>
#include <vector>

namespace {

using monitoring::parse_zabbix_server;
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

// Decimal port text, as it appears in ZabbixError::server and in the redirect addresses built
// below.
std::string port_text(std::uint16_t port) {
  return std::to_string(port);
}

class ZabbixSenderTest : public ::testing::Test {
protected:
  // The configured server for most tests: the loopback address plus a double's port, so no name
  // lookup takes part.
  static ZabbixServer local(std::uint16_t port) {
    return ZabbixServer{"127.0.0.1", port};
  }

  // A failed one-value exchange with the server on 127.0.0.1:port, by the
  // facts the error carries.
  template <class ReasonMatcher>
  static auto failed_exchange(std::uint16_t port,
                              const std::string& key,
                              ReasonMatcher reason) {
    return ::testing::Throws<ZabbixError>(::testing::AllOf(
        ::testing::Property(&ZabbixError::server,
                            Eq("127.0.0.1:" + port_text(port))),
        ::testing::Property(&ZabbixError::request, Eq("chave " + key)),
        ::testing::Property(&ZabbixError::reason, reason)));
  }

  // Two 200 ms timeouts handed to sends whose double may never answer, so those cases end quickly;
  // the silent-server test expects this figure in the reason.
  static constexpr SenderTimeouts k_fast{200ms, 200ms};
};

TEST_F(ZabbixSenderTest, FrameIsHeaderLittleEndianLengthAndJson) {
  FakeTrapper trapper;
  // One call, one connection, one host/key/value; the double keeps the raw bytes and also decodes
  // the frame into host, key and value.
  send_zabbix(local(trapper.port()), "pop-01", "titulos_totais_em_atraso", "3");
  const auto received = trapper.received();
  ASSERT_EQ(received.size(), 1U);
  const std::string body =
      R"({"request":"sender data","data":[{"host":"pop-01","key":"titulos_totais_em_atraso","value":"3"}]})";
  // Reply::framed builds header, length and body the same way, so comparing raw bytes checks the
  // framing byte for byte, not just the JSON.
  EXPECT_EQ(received[0].raw, Reply::framed(body).bytes());
  EXPECT_EQ(received[0].host, "pop-01");
  EXPECT_EQ(received[0].key, "titulos_totais_em_atraso");
  EXPECT_EQ(received[0].value, "3");
}

TEST_F(ZabbixSenderTest, LengthAboveOneByteIsLittleEndian) {
  FakeTrapper trapper;
  // A 300-byte value pushes the body past 255 bytes, so the length needs a second byte and a wrong
  // byte order would show.
  const std::string value(300, 'x');
  send_zabbix(local(trapper.port()), "h", "k", value);
  const auto received = trapper.received();
  ASSERT_EQ(received.size(), 1U);
  const std::string body =
      R"({"request":"sender data","data":[{"host":"h","key":"k","value":")"
      + value + "\"}]}";
  ASSERT_GT(body.size(), 255U);
  EXPECT_EQ(received[0].raw, Reply::framed(body).bytes());
}

TEST_F(ZabbixSenderTest, AwkwardTextArrivesExactly) {
  FakeTrapper trapper;
  // The values include quotes, a backslash and control characters, non-ASCII and an astral
  // character, text that already holds JSON escapes, and the empty string; each must be decoded
  // back exactly as sent.
  const std::vector<std::string> values{
      "aspas \" e \\ barra\nnova linha\r\ttab",
      "Construções Ltda — 𝄞",
      R"({"data": [{"{#RAZAOSOCIAL}": "Constru\u00e7\u00f5es"}]})",
      "",
  };
  for (const auto& value : values) {
    // Each call makes a separate connection to the same double, and the host name itself carries a
    // non-ASCII character.
    send_zabbix(local(trapper.port()), "hóst", "valor_divida[42]", value);
  }
  const auto received = trapper.received();
  ASSERT_EQ(received.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    EXPECT_EQ(received[i].host, "hóst");
    EXPECT_EQ(received[i].key, "valor_divida[42]");
    EXPECT_EQ(received[i].value, values[i]);
  }
}

TEST_F(ZabbixSenderTest, HostNameWithSeveralAddressesTriesEach) {
  // "localhost" may resolve to ::1 before 127.0.0.1; the trapper is on the
  // latter.
  FakeTrapper trapper;
  // The send must succeed, so an address that refuses the connection has to lead on to the next
  // resolved address rather than to an error.
  send_zabbix(ZabbixServer{"localhost", trapper.port()}, "h", "k", "v");
  EXPECT_EQ(trapper.received().size(), 1U);
}

TEST_F(ZabbixSenderTest, SeveralValuesTravelInOneRequest) {
  // The double answers the first request with success and the second with failure, in Script
  // order.
  FakeTrapper trapper(Script{Reply::ok(), Reply::failure()});
  // Unlike send_zabbix, a ZabbixSender is kept and reused, so both sends below go through the same
  // object.
  monitoring::ZabbixSender sender(local(trapper.port()));
  const std::vector<test_support::Item> items{
      {"pop-01", "valor_divida[1]", "10.5"},
      {"pop-01", "titulos_em_atraso[1]", "2"},
      {"pop-01", "valor_divida[2]", "Construções"},
  };
  // Builds a fresh Request holding the same three items, so the failing second send carries an
  // identical request.
  const auto fill = [&] {
    monitoring::Request request("pop-01");
    for (const auto& item : items) {
      request.add(item.key, item.value);
    }
    return request;
  };
  auto first = fill();
  // The success reply's info text yields processed 3 and failed 0, which send returns as counts.
  const auto answer = sender.send(first);
  ASSERT_TRUE(answer.counts.has_value());
  EXPECT_EQ(answer.counts->processed, 3U);
  EXPECT_EQ(answer.counts->failed, 0U);
  const auto received = trapper.received();
  ASSERT_EQ(received.size(), 1U);
  // All three items arrive in a single frame, in the order they were added.
  EXPECT_EQ(received[0].items, items);
  const std::string body =
      R"({"request":"sender data","data":[)"
      R"({"host":"pop-01","key":"valor_divida[1]","value":"10.5"},)"
      R"({"host":"pop-01","key":"titulos_em_atraso[1]","value":"2"},)"
      R"({"host":"pop-01","key":"valor_divida[2]","value":"Constru\u00e7\u00f5es"}]})";
  EXPECT_EQ(received[0].raw, Reply::framed(body).bytes());

  // A failure names the request by its first and last keys.
  auto second = fill();
  // The failure reply must make send throw; ADD_FAILURE marks the case where it returns instead.
  try {
    sender.send(second);
    ADD_FAILURE() << "no ZabbixError";
  } catch (const ZabbixError& e) {
    EXPECT_EQ(e.server(), "127.0.0.1:" + port_text(trapper.port()));
    // With several values the request is named by its count and its first and last keys rather
    // than by a single key.
    EXPECT_EQ(e.request(),
              "3 valores, chaves valor_divida[1] … valor_divida[2]");
    EXPECT_EQ(e.reason(),
              "o servidor respondeu \"failed\": cannot parse as a valid JSON "
              "object");
  }
}

TEST_F(ZabbixSenderTest, ReplyCountsAreReadFromInfo) {
  struct Case {
    const char* info; // nullptr: no info member
    std::optional<monitoring::ReplyCounts> counts;
  };
  // Counts are read only from an info text giving processed, failed and total in that order as
  // non-negative integers that fit. A missing or empty info, a non-number, a negative value, a
  // reordered text or an overflowing count leaves counts empty while the reply stays a
  // ServerAnswer. Text after total, such as seconds spent, is ignored.
  const std::vector<Case> cases{
      {"processed: 3; failed: 1; total: 4; seconds spent: 0.000123",
       monitoring::ReplyCounts{3, 1, 4}},
      {"processed: 0; failed: 250; total: 250; seconds spent: 0.001000",
       monitoring::ReplyCounts{0, 250, 250}},
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"processed: 3; failed: x; total: 4", std::nullopt},
      {"processed: -1; failed: 1; total: 0", std::nullopt},
      {"failed: 1; processed: 3; total: 4", std::nullopt},
      {"processed: 99999999999999999999; failed: 1; total: 4", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info == nullptr ? "(none)" : c.info);
    // Builds each reply body by hand, adding the info member only when the case has one.
    std::string payload = R"({"response":"success")";
    if (c.info != nullptr) {
      payload += std::string(R"(,"info":")") + c.info + "\"";
    }
    payload += "}";
    // parse_reply reads the framed bytes directly with no socket, and std::get throws if the
    // result holds any other alternative, which fails the case.
    const auto answer = std::get<monitoring::ServerAnswer>(
        monitoring::parse_reply(Reply::framed(payload).bytes()));
    ASSERT_EQ(answer.counts.has_value(), c.counts.has_value());
    if (c.counts) {
      EXPECT_EQ(answer.counts->processed, c.counts->processed);
      EXPECT_EQ(answer.counts->failed, c.counts->failed);
      EXPECT_EQ(answer.counts->total, c.counts->total);
    }
  }
}

TEST_F(ZabbixSenderTest, RefusedConnection) {
  // A port with nothing listening, so the connection is refused at once.
  const auto port = test_support::unused_port();
  EXPECT_THAT(
      [&] { send_zabbix(local(port), "h", "titulos_totais_em_atraso", "1"); },
      failed_exchange(
          port, "titulos_totais_em_atraso", Eq("conexão recusada")));
}

TEST_F(ZabbixSenderTest, ListenerGoneAfterFirstConnection) {
  FakeTrapper trapper;
  // The double takes one connection and then stops listening, so only the first send can arrive.
  trapper.stop_listening_after(1);
  send_zabbix(local(trapper.port()), "h", "k1", "v");
  EXPECT_THAT(
      [&] { send_zabbix(local(trapper.port()), "h", "k2", "v"); },
      ThrowsMessage<ZabbixError>(HasSubstr("(chave k2): conexão recusada")));
  EXPECT_EQ(trapper.received().size(), 1U);
}

TEST_F(ZabbixSenderTest, UnresolvableName) {
  EXPECT_THAT(
      [&] {
        // The .invalid top-level domain is reserved so that it never resolves, which makes the
        // lookup fail without depending on the network.
        send_zabbix(ZabbixServer{"nonexistent.invalid", 10051}, "h", "k", "v");
      },
      ThrowsMessage<ZabbixError>(
          HasSubstr("enviar ao Zabbix nonexistent.invalid:10051 (chave k): "
                    "nome não resolvido")));
}

TEST_F(ZabbixSenderTest, ServerAnswersFailed) {
  // Reply::failure answers with a failed response, and its info text follows the quoted word
  // failed in the reason.
  FakeTrapper trapper(Script{Reply::failure()});
  EXPECT_THAT(
      [&] { send_zabbix(local(trapper.port()), "h", "k", "v"); },
      failed_exchange(trapper.port(),
                      "k",
                      Eq("o servidor respondeu \"failed\": cannot parse as a "
                         "valid JSON object")));
}

TEST_F(ZabbixSenderTest, MalformedReplies) {
  struct Case {
    const char* name;
    Reply reply;
    std::string message;
  };
  // Each case breaks one check of the reply. They cover a connection closed early, a missing ZBXD
  // magic, a header shorter than 13 bytes, and the flags: bit 0x01 is required, 0x02 is refused as
  // compression and other bits as unsupported. Then come the 16 MiB length bound, a body shorter
  // than its length, and JSON without a string response member. Last is the redirect object, whose
  // address must be non-empty, at most 255 bytes and a valid server address, and whose revision
  // must be present and not negative.
  const std::vector<Case> cases{
      {"closed without reply",
       Reply::close_early(),
       "conexão fechada sem resposta"},
      {"garbage", Reply::garbage(), "resposta sem o cabeçalho ZBXD"},
      {"short header",
       Reply::raw(std::string("ZBXD\x01\x05\x00", 7)),
       "cabeçalho curto na resposta (7 de 13 bytes)"},
      {"flags without protocol bit",
       Reply::framed("{}", {.flags = 0x00, .length = {}, .reserved = 0}),
       "resposta sem a flag de protocolo 0x01"},
      {"compressed",
       Reply::framed("{}", {.flags = 0x03, .length = {}, .reserved = 2}),
       "resposta comprimida (flag 0x02) não suportada"},
      {"large packet flag",
       Reply::framed("{}", {.flags = 0x05, .length = {}, .reserved = 0}),
       "flags da resposta não suportadas (0x05)"},
      {"over 16 MiB",
       Reply::framed("", {.length = 16U * 1024U * 1024U + 1U}),
       "resposta grande demais (16777217 bytes)"},
      {"body shorter than length",
       Reply::framed("{\"r", {.length = 10}),
       "resposta curta (3 de 10 bytes)"},
      {"body not json", Reply::framed("not json"), "resposta malformada: "},
      {"no response member",
       Reply::framed(R"({"info":"x"})"),
       "resposta malformada: sem o membro \"response\""},
      {"response not a string",
       Reply::framed(R"({"response":1})"),
       "resposta malformada: sem o membro \"response\""},
      {"array",
       Reply::framed("[]"),
       "resposta malformada: sem o membro \"response\""},
      // A redirect that cannot be followed is sent nowhere else.
      {"redirect without an address",
       Reply::framed(R"({"redirect":{"revision":1},"response":"failed"})"),
       "redirecionamento sem endereço"},
      {"redirect to an empty address",
       Reply::redirect("", 1),
       "redirecionamento sem endereço"},
      {"redirect address too long",
       Reply::redirect(std::string(256, 'a'), 1),
       "redirecionamento com endereço longo demais (256 bytes, até 255)"},
      {"redirect to port 0",
       Reply::redirect("127.0.0.1:0", 1),
       "redirecionamento inutilizável: endereço do servidor Zabbix "
       "\"127.0.0.1:0\": porta fora do intervalo"},
      {"redirect to a port that is no number",
       Reply::redirect("127.0.0.1:1005x", 1),
       "redirecionamento inutilizável: endereço do servidor Zabbix "
       "\"127.0.0.1:1005x\": porta inválida"},
      {"redirect to a name with a blank",
       Reply::redirect("proxy b:10051", 1),
       "redirecionamento inutilizável: endereço \"proxy b:10051\" com "
       "caractere inválido"},
      {"redirect without a revision",
       Reply::framed(
           R"({"redirect":{"address":"127.0.0.1:1"},"response":"failed"})"),
       "redirecionamento malformado: sem revisão"},
      {"redirect with a negative revision",
       Reply::framed(R"({"redirect":{"revision":-1,"address":"127.0.0.1:1"},)"
                     R"("response":"failed"})"),
       "redirecionamento malformado: sem revisão"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTrapper trapper(Script{c.reply});
    // k_fast keeps cases such as close_early from waiting long, and StartsWith lets the parser's
    // own detail follow the expected prefix.
    EXPECT_THAT(
        [&] { send_zabbix(local(trapper.port()), "h", "k", "v", k_fast); },
        failed_exchange(trapper.port(), "k", ::testing::StartsWith(c.message)));
  }
}

// Zabbix 7.0 proxy groups: three trapper doubles A, B and C and an address
// D where nothing listens. Each case scripts their replies ("ok", "reset",
// or "X R": a redirect to X at revision R), sends requests k1, k2, … to A
// and checks where they arrived and how the last one ended.
TEST_F(ZabbixSenderTest, RedirectsAreFollowedWithinTheirRules) {
  // Each Case gives A, B and C their replies in order, the number of requests to send and the
  // connections each double should take. For a failing run it also gives the server and reason of
  // the error. Placeholders such as {B} stand for addresses until they are substituted.
  struct Case {
    const char* name;
    std::array<std::vector<std::string>, 3> scripts; // A, B, C
    std::size_t requests;
    std::array<std::size_t, 3> received; // connections at A, B, C
    std::string failed_at;               // empty: every request answered
    std::string reason;
    std::size_t a_listens_for = 0; // connections A takes; 0: every one
  };
  // The cases fix these rules. A followed redirect also applies to later requests, and a fourth
  // hop within one request fails with the whole chain. A revision older than one already followed
  // is refused. A request whose owner refuses the connection goes back to the configured server,
  // but only once. A redirect back to an address already tried fails. A reset from an owner
  // returns to the configured server, while a reset from the configured server is an error.
  const std::vector<Case> cases{
      {"followed, and the requests after it go there too",
       {{{"{B} 1"}, {}, {}}}, 3, {1, 3, 0}, "", ""},
      {"a chain within the bound",
       {{{"{B} 1"}, {"{C} 2"}, {}}}, 2, {1, 1, 2}, "", ""},
      {"a chain past the bound",
       {{{"{B} 1", "{B} 4"}, {"{C} 2"}, {"{A} 3"}}}, 1, {2, 1, 1}, "{A}",
       "redirecionamentos demais (mais de 3): {A} → {B} (revisão 1) → {C} "
       "(revisão 2) → {A} (revisão 3) → {B} (revisão 4)"},
      {"an older revision does not move the run back",
       {{{"{B} 2"}, {"ok", "{C} 1"}, {}}}, 2, {1, 2, 0}, "{B}",
       "redirecionado para {C} com a revisão 1, anterior à já seguida nesta "
       "execução (2)"},
      {"a dead owner sends the request back to the configured server",
       {{{"{D} 1", "ok"}, {}, {}}}, 2, {3, 0, 0}, "", ""},
      {"a dead owner, then the group's new owner",
       {{{"{D} 1", "{B} 2"}, {}, {}}}, 2, {2, 2, 0}, "", ""},
      {"a dead owner named again: one error, no loop",
       {{{"{D} 1", "{D} 1"}, {}, {}}}, 1, {2, 0, 0}, "{A}",
       "redirecionado de novo para {D} (revisão 1), que não aceitou a "
       "conexão: conexão recusada"},
      {"a dead owner and the configured server gone",
       {{{"{D} 1"}, {}, {}}}, 1, {1, 0, 0}, "{A}",
       "nenhum endereço aceitou a conexão: {D} (redirecionamento, revisão 1): "
       "conexão recusada; {A}: conexão recusada", 1},
      {"a redirect to the address that gave it",
       {{{"{A} 1"}, {}, {}}}, 1, {1, 0, 0}, "{A}",
       "redirecionado de volta para {A} (revisão 1), já tentado neste pedido"},
      {"a reset from the owner goes back to the configured server",
       {{{"{B} 1", "ok"}, {"ok", "reset"}, {}}}, 2, {2, 2, 0}, "", ""},
      {"a reset from the configured server",
       {{{"reset"}, {}, {}}}, 1, {1, 0, 0}, "{A}",
       "o servidor desfez o redirecionamento (serviço fora do ar)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The doubles listen first, so that their scripts can name each other.
    std::array<FakeTrapper, 3> trappers;
    // {D} gets a port where nothing listens, and {A} to {C} get the doubles' ports, written as
    // host:port as the redirects carry them.
    std::map<std::string, std::string> address{
        {"{D}", "127.0.0.1:" + port_text(test_support::unused_port())}};
    for (std::size_t i = 0; i < 3; ++i) {
      address[std::string("{") + static_cast<char>('A' + i) + "}"] =
          "127.0.0.1:" + port_text(trappers[i].port());
    }
    // Replaces every occurrence of each placeholder in script steps, expected servers and reasons;
    // searching again from the start after each replacement ends because the inserted addresses
    // contain no brace.
    const auto substitute = [&](std::string text) {
      for (const auto& [name, value] : address) {
        for (auto at = text.find(name); at != std::string::npos;
             at = text.find(name)) {
          text.replace(at, name.size(), value);
        }
      }
      return text;
    };
    for (std::size_t i = 0; i < 3; ++i) {
      Script script;
      for (const auto& step : c.scripts[i]) {
        if (step == "ok") {
          script.push_back(Reply::ok());
        } else if (step == "reset") {
          script.push_back(Reply::framed(
              R"({"redirect":{"reset":true},"response":"failed"})"));
        } else {
          // A step other than ok or reset is an address and a revision separated by one blank, for
          // example "{B} 1".
          const auto blank = step.find(' ');
          script.push_back(Reply::redirect(substitute(step.substr(0, blank)),
                                           std::stoull(step.substr(blank + 1))));
        }
      }
      trappers[i].follow(std::move(script));
    }
    // Only a case that sets a_listens_for makes A stop taking connections after that many.
    if (c.a_listens_for != 0) {
      trappers[0].stop_listening_after(c.a_listens_for);
    }
    // The sender starts at A with the fast timeouts, so refused and silent addresses fail quickly.
    monitoring::ZabbixSender sender(local(trappers[0].port()),
                                    monitoring::SenderOptions{k_fast, 1, {}});
    std::vector<std::string> frames;
    std::optional<ZabbixError> error;
    for (std::size_t n = 1; n <= c.requests; ++n) {
      monitoring::Request request("h");
      request.add("k" + std::to_string(n), "v");
      // Each frame is recorded before sending, so bytes arriving at any double can be matched
      // against what was built.
      frames.emplace_back(request.frame());
      try {
        sender.send(request);
      } catch (const ZabbixError& e) {
        error = e;
        // The first error ends the run, so a failing case expects it on request number c.requests,
        // the last one.
        break;
      }
    }
    if (c.failed_at.empty()) {
      EXPECT_FALSE(error) << error->what();
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->server(), substitute(c.failed_at));
      EXPECT_EQ(error->request(), "chave k" + std::to_string(c.requests));
      EXPECT_EQ(error->reason(), substitute(c.reason));
    }
    for (std::size_t i = 0; i < 3; ++i) {
      const auto received = trappers[i].received();
      // One received entry per arriving frame, counted at each double separately.
      EXPECT_EQ(received.size(), c.received[i]) << "at " << char('A' + i);
      // A redirected request travels again byte for byte.
      for (const auto& r : received) {
        EXPECT_THAT(frames, ::testing::Contains(r.raw));
      }
    }
  }
}

TEST_F(ZabbixSenderTest, ExactLengthBodyWithTrailingBytesIsAccepted) {
  // Only datalen bytes belong to the reply; what follows is not read.
  const std::string body = R"({"response":"success"})";
  // A complete frame followed by extra bytes, all sent as one raw reply.
  FakeTrapper trapper(
      Script{Reply::raw(Reply::framed(body).bytes() + "trailing")});
  EXPECT_NO_THROW(send_zabbix(local(trapper.port()), "h", "k", "v", k_fast));
}

TEST_F(ZabbixSenderTest, SilentServerTimesOutWithinReplyTimeout) {
  FakeTrapper trapper(Script{Reply::never_answer()});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(
      [&] { send_zabbix(local(trapper.port()), "h", "k", "v", k_fast); },
      failed_exchange(trapper.port(),
                      "k",
                      Eq("tempo esgotado aguardando a resposta (200 ms)")));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // At least 190 ms, allowing for timer slack, shows that the reply timeout was waited out; under
  // 2 s shows that nothing longer took its place.
  EXPECT_GE(elapsed, 190ms);
  EXPECT_LT(elapsed, 2s);
}

TEST_F(ZabbixSenderTest, RunBoundInterruptsTheWait) {
  FakeTrapper trapper(Script{Reply::never_answer()});
  // A 150 ms deadline with no timeouts passed, so the deadline must end the wait, and it throws
  // TimeoutException with the Guard's message rather than a ZabbixError.
  const runtime::deadline::Guard bound(150ms, "Tempo limite excedido");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(
      [&] { send_zabbix(local(trapper.port()), "h", "k", "v"); },
      ThrowsMessage<runtime::TimeoutException>(Eq("Tempo limite excedido")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ZabbixSenderTest, ExpiredRunBoundStopsBeforeConnecting) {
  FakeTrapper trapper;
  // A zero deadline has already expired, so the send must throw before connecting, which the empty
  // received list confirms.
  const runtime::deadline::Guard bound(0ms, "Tempo limite excedido");
  EXPECT_THAT(
      [&] { send_zabbix(local(trapper.port()), "h", "k", "v"); },
      ThrowsMessage<runtime::TimeoutException>(Eq("Tempo limite excedido")));
  EXPECT_TRUE(trapper.received().empty());
}

class SenderSettingsTest : public ::testing::Test {};

TEST_F(SenderSettingsTest, BatchSizeFromTheEnvironment) {
  // Without the variable the batch size is 1.
  EXPECT_EQ(monitoring::sender_options({}).batch_size, 1U);
  struct Case {
    const char* text;
    std::size_t batch; // 0: refused
  };
  // Only decimal digits are accepted, leading zeros included, for values from 1 to 10000. Blanks,
  // signs, exponents, trailing letters, zero and overflowing values are refused with the range in
  // the message.
  const std::vector<Case> cases{
      {"1", 1},
      {"250", 250},
      {"10000", 10000},
      {"0250", 250},
      {"", 0},
      {"0", 0},
      {"10001", 0},
      {"-1", 0},
      {" 250", 0},
      {"250 ", 0},
      {"2.5e2", 0},
      {"25x", 0},
      {"99999999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    const monitoring::SenderEnvironment env{{"ZABBIX_BATCH_SIZE", c.text}};
    if (c.batch != 0) {
      EXPECT_EQ(monitoring::sender_options(env).batch_size, c.batch);
    } else {
      // An empty variable gets the one rule of every setting.
      const std::string reason =
          *c.text == '\0' ? "vazia"
                           : "esperado um número inteiro de 1 a 10000 "
                             "(valores por pedido ao Zabbix)";
      EXPECT_THAT([&] { monitoring::sender_options(env); },
                  ThrowsMessage<ZabbixError>(Eq(std::string("ZABBIX_BATCH_SIZE=\"")
                                                + c.text + "\": " + reason)));
    }
  }
}

TEST_F(SenderSettingsTest, TlsSettingsMustBeCompleteAndConsistent) {
  const test_support::ScratchDir scratch;
  const std::string dir = scratch.path();
  // Writes a key file in the scratch directory and returns its path; the expected messages build
  // that path as dir followed by the name, so they rely on scratch.path() ending in a separator.
  const auto key_file = [&](const std::string& name, const std::string& text) {
    return scratch.file("tarvo_psk_" + name, text);
  };
  const std::string hex32 = "0123456789abcdefABCDEF0123456789";
  // Thirty-two mixed-case hex digits followed by CRLF: the shortest accepted key, whose line break
  // must not count as key text.
  const std::string good = key_file("good", hex32 + "\r\n");
  // 128 characters, as Zabbix allows, of three bytes each.
  std::string euros_128;
  for (int i = 0; i < 128; ++i) {
    euros_128 += "€";
  }
  struct Case {
    const char* name;
    monitoring::SenderEnvironment env;
    std::string error; // empty: accepted
    std::string secret = {};
  };
  // Builds a psk case whose key text is bad. The expected error names only the file path, and the
  // case keeps the key text as secret so the check below can require that the error never contains
  // it.
  const auto with_key = [&](const char* name, const std::string& text) {
    return Case{name,
                {{"ZABBIX_TLS_CONNECT", "psk"},
                 {"ZABBIX_TLS_PSK_IDENTITY", "tarvo"},
                 {"ZABBIX_TLS_PSK_FILE", key_file(name, text)}},
                "ZABBIX_TLS_PSK_FILE=\"" + dir + "tarvo_psk_" + name
                    + "\": a chave deve ser a primeira linha do arquivo, um "
                      "número par de 32 a 512 dígitos hexadecimais",
                text};
  };
  // The mode must be unencrypted, psk or cert in lower case, and an unset mode counts as
  // unencrypted. A setting belonging to another mode is refused, and each missing required setting
  // is named. The identity must be non-empty, with at most 128 UTF-8 characters and at most 256
  // bytes. The key file must be readable, non-empty, and hold on its first line an even count of
  // 32 to 512 hex digits.
  std::vector<Case> cases{
      {"psk",
       {{"ZABBIX_TLS_CONNECT", "psk"},
        {"ZABBIX_TLS_PSK_IDENTITY", "tarvo"},
        {"ZABBIX_TLS_PSK_FILE", good}},
       ""},
      {"unencrypted named", {{"ZABBIX_TLS_CONNECT", "unencrypted"}}, ""},
      {"mode in capitals",
       {{"ZABBIX_TLS_CONNECT", "PSK"}},
       "ZABBIX_TLS_CONNECT=\"PSK\": esperado unencrypted, psk ou cert"},
      {"psk file without the mode",
       {{"ZABBIX_TLS_PSK_FILE", good}},
       "ZABBIX_TLS_PSK_FILE não se aplica a ZABBIX_TLS_CONNECT=unencrypted"},
      {"certificate with psk",
       {{"ZABBIX_TLS_CONNECT", "psk"},
        {"ZABBIX_TLS_PSK_IDENTITY", "tarvo"},
        {"ZABBIX_TLS_PSK_FILE", good},
        {"ZABBIX_TLS_CA_FILE", "/ca.pem"}},
       "ZABBIX_TLS_CA_FILE não se aplica a ZABBIX_TLS_CONNECT=psk"},
      {"psk identity with cert",
       {{"ZABBIX_TLS_CONNECT", "cert"}, {"ZABBIX_TLS_PSK_IDENTITY", "tarvo"}},
       "ZABBIX_TLS_PSK_IDENTITY não se aplica a ZABBIX_TLS_CONNECT=cert"},
      {"no identity",
       {{"ZABBIX_TLS_CONNECT", "psk"}, {"ZABBIX_TLS_PSK_FILE", good}},
       "ZABBIX_TLS_PSK_IDENTITY é obrigatória com ZABBIX_TLS_CONNECT=psk"},
      {"no key file",
       {{"ZABBIX_TLS_CONNECT", "psk"}, {"ZABBIX_TLS_PSK_IDENTITY", "tarvo"}},
       "ZABBIX_TLS_PSK_FILE é obrigatória com ZABBIX_TLS_CONNECT=psk"},
      {"no key for the certificate",
       {{"ZABBIX_TLS_CONNECT", "cert"},
        {"ZABBIX_TLS_CA_FILE", "/ca.pem"},
        {"ZABBIX_TLS_CERT_FILE", "/c.pem"}},
       "ZABBIX_TLS_KEY_FILE é obrigatória com ZABBIX_TLS_CONNECT=cert"},
      {"empty identity",
       {{"ZABBIX_TLS_CONNECT", "psk"},
        {"ZABBIX_TLS_PSK_IDENTITY", ""},
        {"ZABBIX_TLS_PSK_FILE", good}},
       "ZABBIX_TLS_PSK_IDENTITY=\"\": vazia"},
      {"identity of 129 characters",
       {{"ZABBIX_TLS_CONNECT", "psk"},
        {"ZABBIX_TLS_PSK_IDENTITY", std::string(129, 'x')},
        {"ZABBIX_TLS_PSK_FILE", good}},
       "ZABBIX_TLS_PSK_IDENTITY=\"" + std::string(129, 'x')
           + "\": a identidade deve ter até 128 caracteres UTF-8"},
      {"identity beyond what the TLS library sends",
       {{"ZABBIX_TLS_CONNECT", "psk"},
        {"ZABBIX_TLS_PSK_IDENTITY", euros_128},
        {"ZABBIX_TLS_PSK_FILE", good}},
       "ZABBIX_TLS_PSK_IDENTITY=\"" + euros_128
           + "\": a identidade tem 384 bytes em UTF-8, e o TLS aceita até 256"},
      {"unreadable key file",
       {{"ZABBIX_TLS_CONNECT", "psk"},
        {"ZABBIX_TLS_PSK_IDENTITY", "tarvo"},
        {"ZABBIX_TLS_PSK_FILE", dir + "tarvo_psk_absent"}},
       "ZABBIX_TLS_PSK_FILE=\"" + dir
           + "tarvo_psk_absent\": não foi possível ler: <cause>"},
      with_key("short", "0123456789abcdef0123456789abcde"),
      with_key("odd", hex32 + "a"),
      with_key("long", std::string(514, 'b')),
      with_key("not hex", "0123456789abcdef0123456789abcdeg"),
      with_key("blank inside", "0123456789abcdef 0123456789abcdef"),
      {"empty",
       {{"ZABBIX_TLS_CONNECT", "psk"},
        {"ZABBIX_TLS_PSK_IDENTITY", "tarvo"},
        {"ZABBIX_TLS_PSK_FILE", key_file("empty", "")}},
       "ZABBIX_TLS_PSK_FILE=\"" + dir + "tarvo_psk_empty\": arquivo vazio"},
  };
  // The upper bound of 512 digits, with an identity holding non-ASCII text, must be accepted.
  cases.push_back(
      {"512 digits",
       {{"ZABBIX_TLS_CONNECT", "psk"},
        {"ZABBIX_TLS_PSK_IDENTITY", "identidade ção"},
        {"ZABBIX_TLS_PSK_FILE", key_file("max", std::string(512, 'F'))}},
       ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_NO_THROW(monitoring::sender_options(c.env));
      continue;
    }
    try {
      monitoring::sender_options(c.env);
      ADD_FAILURE() << "accepted";
    } catch (const ZabbixError& e) {
      // with_library_cause lets the <cause> placeholder stand for whatever text the system gives
      // for the failed read.
      EXPECT_THAT(e.what(), test_support::with_library_cause(c.error));
      // Even a rejected key must not be echoed in the message.
      if (!c.secret.empty()) {
        EXPECT_EQ(std::string(e.what()).find(c.secret), std::string::npos);
      }
    }
  }
  // The good key's 32 hex digits decode to 16 bytes, which also shows that the CRLF was dropped
  // and mixed case read.
  EXPECT_EQ(monitoring::sender_options(cases[0].env).tls->psk.size(), 16U);
}

class ZabbixServerParseTest : public ::testing::Test {};

TEST_F(ZabbixServerParseTest, AcceptedForms) {
  struct Case {
    const char* text;
    std::string host;
    std::uint16_t port;
  };
  // Without a port, 10051 is used, and leading zeros in a port are allowed. IPv6 hosts must be
  // bracketed, and the parsed host drops the brackets.
  const std::vector<Case> cases{
      {"127.0.0.1", "127.0.0.1", 10051},
      {"zabbix.example.net", "zabbix.example.net", 10051},
      {"zabbix:10052", "zabbix", 10052},
      {"h:1", "h", 1},
      {"h:65535", "h", 65535},
      {"h:010051", "h", 10051},
      {"[::1]", "::1", 10051},
      {"[2001:db8::7]:10099", "2001:db8::7", 10099},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto nodes = monitoring::parse_zabbix_nodes(c.text);
    ASSERT_EQ(nodes.size(), 1U);
    EXPECT_EQ(nodes[0].host, c.host);
    EXPECT_EQ(nodes[0].port, c.port);
  }
  // A cluster's nodes, in the order given, each read as one address.
  const auto nodes =
      monitoring::parse_zabbix_nodes("zbx-a;zbx-b:10052;[2001:db8::7]");
  ASSERT_EQ(nodes.size(), 3U);
  // server_text always writes the port, the default one included, and puts the IPv6 host back in
  // brackets.
  EXPECT_EQ(monitoring::server_text(nodes[0]), "zbx-a:10051");
  EXPECT_EQ(monitoring::server_text(nodes[1]), "zbx-b:10052");
  EXPECT_EQ(monitoring::server_text(nodes[2]), "[2001:db8::7]:10051");
}

TEST_F(ZabbixServerParseTest, RejectedForms) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // Each reason names the rule that was broken: an empty address or host; an empty, signed,
  // non-numeric or out-of-range port, where 1 to 65535 applies however many digits are given;
  // unbalanced brackets or text after them; an unbracketed IPv6 address; an empty node in the
  // semicolon list; a comma; and more than 16 nodes.
  const std::vector<Case> cases{
      {"", "endereço vazio"},
      {":10051", "host vazio"},
      {"[]:10051", "host vazio"},
      {"h:", "porta vazia"},
      {"h:0", "porta fora do intervalo"},
      {"h:65536", "porta fora do intervalo"},
      {"h:99999999999999999999999", "porta fora do intervalo"},
      {"h:-1", "porta inválida"},
      {"h:+1", "porta inválida"},
      {"h:10 51", "porta inválida"},
      {"h:abc", "porta inválida"},
      {"[::1", "colchete '[' sem ']'"},
      {"::1]", "colchetes desbalanceados"},
      {"h]", "colchetes desbalanceados"},
      {"[[::1]]", "colchetes desbalanceados"},
      {"[::1]x", "texto inesperado após ']'"},
      {"[::1]:", "porta vazia"},
      {"::1", "endereço IPv6 deve vir entre colchetes, como [::1]:10051"},
      {"2001:db8::7:10051",
       "endereço IPv6 deve vir entre colchetes, como [::1]:10051"},
      {"a;;b", "nó vazio na lista"},
      {"a;b;", "nó vazio na lista"},
      {";a", "nó vazio na lista"},
      {"a,b", "',' separaria grupos de servidores, o que não é suportado"},
      {"a:1;b:2,c:3", "',' separaria grupos"},
      {"n;n;n;n;n;n;n;n;n;n;n;n;n;n;n;n;n", "mais de 16 nós"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The message must name the input exactly as given before the reason; HasSubstr allows any
    // text around it.
    EXPECT_THAT([&] { monitoring::parse_zabbix_nodes(c.text); },
                ThrowsMessage<ZabbixError>(
                    HasSubstr(std::string("endereço do servidor Zabbix \"")
                              + c.text + "\": " + c.reason)));
  }
}

TEST_F(ZabbixServerParseTest, ServerTextBracketsIpv6) {
  // A host with colons gets brackets so the port stays separable, while a plain name is written
  // host:port.
  EXPECT_EQ(monitoring::server_text(ZabbixServer{"::1", 10051}), "[::1]:10051");
  EXPECT_EQ(monitoring::server_text(ZabbixServer{"zabbix", 7}), "zabbix:7");
}

} // namespace
