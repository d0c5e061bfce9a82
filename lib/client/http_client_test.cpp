/*
 * Checks the HTTP client against in-process test servers. Each test builds a server with handlers,
 * connects a Client to its base URL, sends a request and compares the status, headers, lines or
 * thrown error record with exact JSON text. Time-out tests set SLUICE_PROVIDER_TIMEOUT_S through
 * Scoped_env and use handlers that block in the server's wait_released, so a phase overruns while
 * the server is still up. Log_capture gathers the logged warnings so their count and fields can be
 * checked. error_of and all_lines turn a throw into an Error record and a body into its lines for
 * the tests below.
 */
#include "lib/client/http_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/client/client_test_support.h"
#include "lib/language/json.h"
#include "lib/runtime/error.h"

namespace client::http_client {
namespace {

namespace json = language::json;
using runtime::error::Process_error;
using testing::Log_capture;
using testing::Scoped_env;
using testing::Test_server;

// provider_timeout_s reads this at every call, so setting it inside a test changes the deadlines
// of every call that follows.
constexpr const char* timeout_var = "SLUICE_PROVIDER_TIMEOUT_S";

// The error record f throws as Process_error; fails the test when it throws
// nothing.
template <class F>
runtime::error::Error error_of(F f) {
  // Only Process_error is caught; any other exception propagates out of error_of and fails the
  // test by itself.
  try {
    f();
  } catch (const Process_error& e) {
    return e.record();
  }
  // Reached only when f returned normally; the test is marked failed and a default Error is handed
  // back so the caller's later checks can still run.
  ADD_FAILURE() << "no Process_error";
  return {};
}

// Every line of a body, read with read_line.
std::vector<std::string> all_lines(std::string_view provider, Body body) {
  Line_reader reader = reader_of_body(std::move(body));
  std::vector<std::string> lines;
  // The loop stops only at the end of the body; an empty line is a present empty string, not
  // nothing, so it does not end the loop.
  while (std::optional<std::string> line = read_line(provider, reader)) {
    lines.push_back(*line);
  }
  // A further read after the end must again give nothing, so the end of a body is stable rather
  // than reported once.
  EXPECT_EQ(read_line(provider, reader), std::nullopt);
  return lines;
}

TEST(HttpClient, ProviderTimeoutFromTheEnvironment) {
  struct Case {
    std::optional<std::string> raw;
    double expected;
    bool warns;
  };
  // Each case is the raw variable (nullopt unsets it), the expected time-out and whether a warning
  // is logged. Zero, a negative, the empty string, a trailing unit and infinity are all refused,
  // so only a finite number above 0 is taken.
  const Case cases[] = {
      {std::nullopt, 120.0, false},
      {"2.5", 2.5, false},
      {"30", 30.0, false},
      {"0", 120.0, true},
      {"-5", 120.0, true},
      {"abc", 120.0, true},
      {"", 120.0, true},
      {"2.5s", 120.0, true},
      {"inf", 120.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<unset>"));
    Scoped_env env(timeout_var, c.raw);
    Log_capture log;
    // Read twice so the warning count separates a warning per call (2) from one logged once (1).
    EXPECT_EQ(provider_timeout_s(), c.expected);
    EXPECT_EQ(provider_timeout_s(), c.expected);
    std::vector<json::Value> warnings = log.events("provider_timeout_invalid");
    // One warning per use.
    ASSERT_EQ(warnings.size(), c.warns ? 2u : 0u);
    if (c.warns) {
      // Only the first warning is compared in full: raw is the variable's text encoded as a JSON
      // string, and the default is printed as 120.0.
      EXPECT_EQ(json::to_string(warnings[0]),
                R"({"log":"warn","event":"provider_timeout_invalid","raw":)" +
                    json::to_string(json::Value::string(*c.raw)) +
                    R"(,"default_timeout_s":120.0})");
    }
  }
}

TEST(HttpClient, ProviderLabels) {
  EXPECT_EQ(provider_label("anthropic"), "Anthropic");
  EXPECT_EQ(provider_label("openai"), "OpenAI");
  EXPECT_EQ(provider_label("google"), "Google");
  EXPECT_EQ(provider_label("local-llm"), "local-llm");
}

TEST(HttpClient, WithTimeoutRaisesThePhaseErrorAndReadsTheVariableEachTime) {
  Scoped_env env(timeout_var, "2.5");
  Clock::duration given{};
  runtime::error::Error e = error_of([&] {
    with_timeout("openai", "stream_read", [&](Clock::time_point deadline) {
      // given is the span from calling f to its deadline; with 2.5 s it must be over 2 s and at
      // most 2.5 s, because some time passed after the deadline was computed.
      given = deadline - Clock::now();
      // Returning false reports the deadline as passed, which is what makes with_timeout raise the
      // phase error.
      return false;
    });
  });
  EXPECT_EQ(runtime::error::to_string(e),
            R"({"error":"api_timeout","category":"unavailable",)"
            R"("detail":"OpenAI API timed out during stream_read","provider":"openai",)"
            R"("timeout_s":2.5,"timeout_phase":"stream_read"})");
  EXPECT_GT(given, std::chrono::seconds(2));
  EXPECT_LE(given, std::chrono::milliseconds(2500));

  // Switching to an invalid value between calls shows the variable is read afresh: the next error
  // carries the default 120.0 and exactly one warning is logged.
  Scoped_env bad(timeout_var, "abc");
  Log_capture log;
  runtime::error::Error e2 = error_of(
      [] { with_timeout("anthropic", "request", [](Clock::time_point) { return false; }); });
  EXPECT_EQ(e2.detail, "Anthropic API timed out during request");
  EXPECT_EQ(json::Value::object(e2.extra),
            json::parse(R"({"provider":"anthropic","timeout_s":120.0,"timeout_phase":"request"})"));
  EXPECT_EQ(log.events("provider_timeout_invalid").size(), 1u);

  // A phase that finishes in time raises nothing.
  with_timeout("anthropic", "request", [](Clock::time_point) { return true; });
}

TEST(HttpClient, ConnectChecksTheScheme) {
  try {
    // An ftp URL must throw, with the whole URL in the message.
    connect("ftp://example.com");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unsupported URL scheme: ftp://example.com");
  }
  // Neither connects to anything yet.
  connect("https://api.example.com");
  connect("http://127.0.0.1:1");
}

TEST(HttpClient, PostJsonSendsTheBodyAndReturnsTheHead) {
  Test_server server([](httplib::Server& s, Test_server&) {
    // Echoes the request body after "got " with a non-200 status and a custom header, so status,
    // headers and body of the returned response are all checked at once.
    s.Post("/v1/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_header("X-Answer", "42");
      res.set_content("got " + req.body, "text/plain");
    });
    // Its 302 comes back to the caller unchanged.
    s.Post("/moved",
           [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/v1/echo"); });
  });
  Client client = connect(server.base_url());
  // The body is sent in compact form, so {"b": [1, 2.5, "x"]} goes out as {"b":[1,2.5,"x"]} with
  // the spaces gone.
  Response r = post_json(client, "openai", server.base_url(), "/v1/echo",
                         {{"content-type", "application/json"}, {"x-api-key", "k1"}},
                         json::parse(R"({"b": [1, 2.5, "x"]})"));
  EXPECT_EQ(r.status, 201);
  bool found = false;
  // The name is matched as "X-Answer", the case the server sent, since headers keep names as
  // received.
  for (const Header& h : r.headers) {
    found = found || (h.first == "X-Answer" && h.second == "42");
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(response_body_to_string("openai", r.body), R"(got {"b":[1,2.5,"x"]})");

  // The server's record shows what actually went over the wire, including both request headers.
  std::vector<testing::Recorded_request> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/echo");
  EXPECT_EQ(requests[0].body, R"({"b":[1,2.5,"x"]})");
  EXPECT_EQ(requests[0].headers.find("x-api-key")->second, "k1");
  EXPECT_EQ(requests[0].headers.find("content-type")->second, "application/json");
  // The request carries no Expect header, so the body is sent without waiting for the server's
  // go-ahead.
  EXPECT_EQ(requests[0].headers.count("expect"), 0u);

  // Redirects are returned, not followed.
  Response moved =
      post_json(client, "openai", server.base_url(), "/moved", {}, json::Value::null());
  EXPECT_EQ(moved.status, 302);
  // Two requests in all, /v1/echo and /moved; following the redirect would have added a third.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpClient, ReadLineSplitsAStreamedBody) {
  Test_server server([](httplib::Server& s, Test_server&) {
    s.Post("/stream", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        // Pieces split terminators across writes: "a\r\nb"+"c\n" gives "a" and "bc"; "\nd\r"+"\n"
        // gives "" and "d" with "\r\n" cut between writes; "last" has no terminator and still
        // comes back at the end.
        for (std::string_view piece : {"a\r\nb", "c\n", "\nd\r", "\n", "last"}) {
          sink.write(piece.data(), piece.size());
        }
        sink.done();
        return true;
      });
    });
  });
  Client client = connect(server.base_url());
  Response r = post_json(client, "google", server.base_url(), "/stream", {}, json::Value::null());
  EXPECT_EQ(all_lines("google", std::move(r.body)),
            (std::vector<std::string>{"a", "bc", "", "d", "last"}));
}

TEST(HttpClient, RequestPhaseTimesOutWhenNoHeadArrives) {
  Scoped_env env(timeout_var, "0.5");
  Test_server server([](httplib::Server& s, Test_server& self) {
    // The handler does not answer until the server is released, so no response head ever arrives.
    s.Post("/never",
           [&self](const httplib::Request&, httplib::Response&) { self.wait_released(); });
  });
  Client client = connect(server.base_url());
  auto start = Clock::now();
  runtime::error::Error e = error_of([&] {
    post_json(client, "anthropic", server.base_url(), "/never", {}, json::Value::null());
  });
  // At least 450 ms leaves some timer slack under the 0.5 s time-out while still proving the call
  // waited.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(450));
  EXPECT_EQ(runtime::error::to_string(e),
            R"({"error":"api_timeout","category":"unavailable",)"
            R"("detail":"Anthropic API timed out during request","provider":"anthropic",)"
            R"("timeout_s":0.5,"timeout_phase":"request"})");
}

TEST(HttpClient, EachLineHasTheWholeTimeoutButAStallIsCaught) {
  Scoped_env env(timeout_var, "1.0");
  Test_server server([](httplib::Server& s, Test_server& self) {
    // Five lines 0.3 s apart: longer than the time-out in all, never per line.
    s.Post("/slow", [&self](const httplib::Request&, httplib::Response& res) {
      // The count lives in a shared_ptr so every call of this response's content provider sees and
      // advances the same value.
      auto sent = std::make_shared<int>(0);
      res.set_chunked_content_provider(
          "text/plain", [&self, sent](size_t, httplib::DataSink& sink) {
            // From the second line on, each call first waits up to 300 ms in wait_released; a true
            // result ends the body.
            if (*sent > 0 && self.wait_released(std::chrono::milliseconds(300))) {
              return false;
            }
            std::string line = "line " + std::to_string(*sent) + "\n";
            sink.write(line.data(), line.size());
            if (++*sent == 5) {
              sink.done();
            }
            return true;
          });
    });
    s.Post("/stall", [&self](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain",
                                       [&self](size_t offset, httplib::DataSink& sink) {
                                         // The second call blocks until released: "first\n" is a
                                         // whole line, while "second" waits for a terminator that
                                         // never arrives.
                                         if (offset > 0) {
                                           self.wait_released();
                                           return false;
                                         }
                                         sink.write("first\nsecond", 12);
                                         return true;
                                       });
    });
  });
  Client client = connect(server.base_url());
  auto start = Clock::now();
  Response slow = post_json(client, "openai", server.base_url(), "/slow", {}, json::Value::null());
  EXPECT_EQ(all_lines("openai", std::move(slow.body)),
            (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "line 4"}));
  // Longer than the time-out in total, so the limit must apply to each line, not to the whole
  // body.
  EXPECT_GT(Clock::now() - start, std::chrono::milliseconds(1000));

  Response stall =
      post_json(client, "openai", server.base_url(), "/stall", {}, json::Value::null());
  Line_reader reader = reader_of_body(std::move(stall.body));
  EXPECT_EQ(read_line("openai", reader), "first");
  // The partial "second" is not handed out while the body is still open; only the per-line
  // deadline ends the wait.
  runtime::error::Error e = error_of([&] { read_line("openai", reader); });
  EXPECT_EQ(e.error, "api_timeout");
  EXPECT_EQ(e.detail, "OpenAI API timed out during stream_read");
  EXPECT_EQ(json::Value::object(e.extra),
            json::parse(R"({"provider":"openai","timeout_s":1.0,"timeout_phase":"stream_read"})"));
}

TEST(HttpClient, ResponseBodyPhaseTimesOut) {
  Scoped_env env(timeout_var, "0.5");
  Test_server server([](httplib::Server& s, Test_server& self) {
    s.Post("/stall", [&self](const httplib::Request&, httplib::Response& res) {
      // A 500 still yields a Response; its error body is then read under its own phase.
      res.status = 500;
      res.set_chunked_content_provider("text/plain",
                                       [&self](size_t offset, httplib::DataSink& sink) {
                                         if (offset > 0) {
                                           self.wait_released();
                                           return false;
                                         }
                                         // Seven bytes, then the next call blocks, so the body
                                         // never ends.
                                         sink.write("partial", 7);
                                         return true;
                                       });
    });
  });
  Client client = connect(server.base_url());
  Response r = post_json(client, "google", server.base_url(), "/stall", {}, json::Value::null());
  EXPECT_EQ(r.status, 500);
  runtime::error::Error e = error_of([&] { response_body_to_string("google", r.body); });
  EXPECT_EQ(e.detail, "Google API timed out during response_body");
  EXPECT_EQ(
      json::Value::object(e.extra),
      json::parse(R"({"provider":"google","timeout_s":0.5,"timeout_phase":"response_body"})"));
}

TEST(HttpClient, AnUnreachableServerFailsWithoutShowingTheHeaders) {
  std::string url;
  {
    // The server is built and destroyed inside this block and only its URL is kept, so nothing
    // serves that URL afterwards.
    Test_server gone([](httplib::Server&, Test_server&) {});
    url = gone.base_url();
  }
  Client client = connect(url);
  Log_capture log;
  runtime::error::Error e = error_of([&] {
    post_json(client, "anthropic", url, "/v1/messages", {{"x-api-key", "sk-secret-value"}},
              json::Value::null());
  });
  EXPECT_EQ(e.error, "api_error");
  EXPECT_EQ(e.category, runtime::error::Category::unavailable);
  EXPECT_TRUE(e.detail.starts_with("Anthropic API request failed: ")) << e.detail;
  EXPECT_EQ(json::Value::object(e.extra), json::parse(R"({"provider":"anthropic"})"));
  // The key value must appear neither in the error text nor, on the next line, in any logged text.
  EXPECT_EQ(runtime::error::to_string(e).find("sk-secret-value"), std::string::npos);
  EXPECT_EQ(log.text().find("sk-secret-value"), std::string::npos);
}

TEST(HttpClient, AHeaderWithALineBreakIsRefused) {
  Test_server server([](httplib::Server& s, Test_server&) {
    s.Post("/v1/messages", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
  });
  Client client = connect(server.base_url());
  // CRLF, a lone LF and a lone CR are each refused; any of them in a header value would start a
  // further header line.
  for (std::string_view value : {"sk-1\r\nX-Evil: 1", "sk-1\nX-Evil: 1", "sk-1\rX"}) {
    SCOPED_TRACE(std::string(value));
    runtime::error::Error e = error_of([&] {
      post_json(client, "anthropic", server.base_url(), "/v1/messages",
                {{"x-api-key", std::string(value)}}, json::Value::null());
    });
    // The message names the header but leaves out its value.
    EXPECT_EQ(runtime::error::to_string(e),
              R"({"error":"config_error","category":"config",)"
              R"("detail":"Anthropic API request header x-api-key holds a line break"})");
  }
  // None of the three attempts reached the server, so the check runs before anything is sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, AStreamCutShortEndsTheBody) {
  Test_server server([](httplib::Server& s, Test_server&) {
    s.Post("/cut", [](const httplib::Request&, httplib::Response& res) {
      // The first call sends a whole line and part of another; returning false on the next call
      // closes the connection mid-body.
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset > 0) {
          // Closes the connection without the last chunk.
          return false;
        }
        sink.write("one\ntw", 6);
        return true;
      });
    });
  });
  Client client = connect(server.base_url());
  Log_capture log;
  Response r = post_json(client, "openai", server.base_url(), "/cut", {}, json::Value::null());
  // The cut ends the body like a normal end: the partial "tw" is returned as a last line, nothing
  // is thrown, and a single warning is logged instead.
  EXPECT_EQ(all_lines("openai", std::move(r.body)), (std::vector<std::string>{"one", "tw"}));
  std::vector<json::Value> warnings = log.events("http_stream_error");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*warnings[0].find("provider"), json::Value::string("openai"));
}

TEST(HttpClient, ALineOverTenMebibytesIsRefused) {
  Test_server server([](httplib::Server& s, Test_server&) {
    s.Post("/huge", [](const httplib::Request&, httplib::Response& res) {
      // max_buffer_bytes + 2 bytes with no line break, so the reader passes its limit before any
      // terminator appears.
      res.set_content(std::string(max_buffer_bytes + 2, 'a'), "text/plain");
    });
  });
  Client client = connect(server.base_url());
  Response r = post_json(client, "anthropic", server.base_url(), "/huge", {}, json::Value::null());
  Line_reader reader = reader_of_body(std::move(r.body));
  runtime::error::Error e = error_of([&] { read_line("anthropic", reader); });
  EXPECT_EQ(e.error, "api_error");
  EXPECT_EQ(e.detail, "Anthropic API sent a line longer than 10485760 bytes");
}

// A self-signed certificate for 127.0.0.1, made for one test.
struct Self_signed {
  // A P-256 EC key; both handles are freed by their deleters, also when the constructor throws.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), &EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{X509_new(), &X509_free};

  Self_signed() {
    if (!key || !cert) {
      throw std::runtime_error("cannot make a test key");
    }
    X509* x = cert.get();
    // The version field counts from 0, so 2 means X.509 v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from now for 3600 seconds, one hour.
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject, so the certificate vouches for itself and no system authority signed
    // it.
    X509_set_issuer_name(x, name);
    // X509_sign returns the signature size, 0 on failure.
    if (X509_sign(x, key.get(), EVP_sha256()) == 0) {
      throw std::runtime_error("cannot sign a test certificate");
    }
  }
};

TEST(HttpClient, HttpsRejectsACertificateNoAuthoritySigned) {
  Self_signed tls;
  Test_server server(std::make_unique<httplib::SSLServer>(tls.cert.get(), tls.key.get()),
                     [](httplib::Server& s, Test_server&) {
                       s.Post("/v1/messages", [](const httplib::Request&, httplib::Response& res) {
                         res.set_content("{}", "application/json");
                       });
                     });
  // connect succeeds here; the certificate is only checked when a request is made.
  Client client = connect(server.base_url("https"));
  runtime::error::Error e = error_of([&] {
    post_json(client, "anthropic", server.base_url("https"), "/v1/messages", {},
              json::Value::null());
  });
  EXPECT_EQ(e.error, "api_error");
  // The reason text comes from the TLS layer, so only the word "certificate" is checked.
  EXPECT_NE(e.detail.find("certificate"), std::string::npos) << e.detail;
  // The handshake fails before any HTTP request reaches the handler.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace client::http_client
