// Tests of the machine certificate and the loader that hands it to handshakes.
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "base/http/server.h"
#include "base/io.h"
#include "base/json.h"
#include "selfhost/internal/account/client.h"
#include "selfhost/internal/remote/cert.h"
#include "selfhost/internal/remote/loader.h"
#include "testkit/accountsite/accountsite.h"
#include "testkit/tlstest/tlstest.h"

namespace lumbrant::remote {
namespace {

using namespace std::chrono_literals;
using testkit::tlstest::CA;

// Before any thread: what this process trusts is the test authority made there.
const std::string& kTrust = testkit::tlstest::TrustDirForProcess();

// Returns the common name and DNS names of a PEM certificate request.
std::pair<std::string, std::vector<std::string>> namesOf(const std::string& csr) {
  BIO* b = BIO_new_mem_buf(csr.data(), static_cast<int>(csr.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (req == nullptr) return {};
  char cn[256] = {0};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
  std::vector<std::string> dns;
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  for (int i = 0; exts != nullptr && i < sk_X509_EXTENSION_num(exts); i++) {
    X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) != NID_subject_alt_name) continue;
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(e));
    for (int j = 0; j < sk_GENERAL_NAME_num(names); j++) {
      const ASN1_STRING* s = sk_GENERAL_NAME_value(names, j)->d.dNSName;
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    }
    GENERAL_NAMES_free(names);
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
  return {cn, dns};
}

std::string fileText(const std::string& path) { return base::ReadRegularFile(path).value_or("<missing>"); }

class MachineCert : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = CA::Make(kTrust)->release();
    other_dir_ = *base::MakeTempDir("", "private-ca-*");
    untrusted_ = CA::Make(other_dir_)->release();
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete untrusted_;
    (void)base::RemoveAll(other_dir_);
  }
  void SetUp() override {
    dir_ = *base::MakeTempDir("", "cert-test-*");
    cert_ = CertIn(dir_ + "/.system");
    ASSERT_TRUE(site_.Start());
    site_.SetCA(ca_, 24h * 90);
    client_ = account::Client{.site = site_.URL(), .api_key = site_.AddMachine("m1")};
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // Returns the three files' contents, to show that nothing was written.
  std::string files() const {
    return fileText(cert_.KeyPath) + fileText(cert_.ChainPath) + fileText(cert_.MetaPath);
  }

  static CA* ca_;
  static CA* untrusted_;
  static std::string other_dir_;
  std::string dir_;
  Cert cert_;
  testkit::accountsite::Site site_;
  account::Client client_;
};
CA* MachineCert::ca_ = nullptr;
CA* MachineCert::untrusted_ = nullptr;
std::string MachineCert::other_dir_;

TEST_F(MachineCert, TheRequestNamesTheNormalisedHostsWithAKeyMadeOnce) {
  auto csr = cert_.CSR({"M1.Relay-B.example", "m1.relay-a.example", "m1.relay-b.example"});
  ASSERT_TRUE(csr) << csr.error().message();
  auto [cn, dns] = namesOf(*csr);
  EXPECT_EQ(cn, "m1.relay-a.example");
  EXPECT_EQ(dns, (std::vector<std::string>{"m1.relay-a.example", "m1.relay-b.example"}));
  EXPECT_EQ(base::Stat(cert_.KeyPath)->st_mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(base::Dir(cert_.KeyPath))->st_mode & 0777, 0700u);
  const std::string key = fileText(cert_.KeyPath);
  EXPECT_TRUE(key.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  ASSERT_TRUE(cert_.CSR({"other.example"}));
  EXPECT_EQ(fileText(cert_.KeyPath), key);

  auto none = cert_.CSR({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no host names for the certificate");
  ASSERT_TRUE(base::WriteFileAtomic(cert_.KeyPath, "no pem here\n", 0600));
  auto bad = cert_.CSR({"a.example"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), cert_.KeyPath + ": not PEM");
}

TEST_F(MachineCert, ObtainStoresOnlyAChainThatPassesEveryCheck) {
  const std::vector<std::string> hosts = {"m1.relay.example", "M1.other.example"};
  ASSERT_TRUE(cert_.Obtain(base::Context::Background(), client_, hosts));
  auto not_after = cert_.NotAfter();
  ASSERT_TRUE(not_after);
  const std::string meta = fileText(cert_.MetaPath);
  EXPECT_EQ(meta, R"({"hosts":["m1.other.example","m1.relay.example"],"not_after":")" +
                      base::FormatRFC3339(*not_after, base::Zone::kUTC) + R"("})");
  EXPECT_EQ(base::Stat(cert_.ChainPath)->st_mode & 0777, 0600u);
  const std::string good = files();

  // Each refusal leaves the working certificate as it was.
  auto foreign = ca_->Issue({"m1.relay.example"}, base::Now() + 24h);
  struct Case {
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {[&] { site_.SignFor({"m1.relay.example"}); }, "the site's certificate is not for m1.other.example"},
      {[&] { site_.SetCA(untrusted_); },
       "账号站发的证书不被浏览器信任（x509: certificate signed by unknown authority），没有保存；请告诉账号站的运维"},
      {[&] {
         site_.SetFault("POST /api/machines/me/cert",
                        {.status = 200,
                         .body = *base::MarshalJSON(nlohmann::ordered_json{{"cert_chain", foreign->chain},
                                                                           {"not_after", "2040-01-01T00:00:00Z"}})});
       },
       "the site's certificate does not fit this machine's key: tls: private key does not match public key"},
      {[&] { site_.SetFault("POST /api/machines/me/cert", {.status = 200, .body = R"({"cert_chain":"x"})"}); },
       "account site: incomplete certificate answer"},
      {[&] { site_.SetFault("POST /api/machines/me/cert", {.status = 401, .body = R"({"error":"unauthorized"})"}); },
       "account site: unauthorized (401)"},
  };
  for (auto& c : cases) {
    site_.SetCA(ca_);
    site_.SignFor({});
    site_.ClearFaults();
    c.arrange();
    auto s = cert_.Obtain(base::Context::Background(), client_, hosts);
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(files(), good) << c.error;
  }
}

TEST_F(MachineCert, RenewalFollowsExpiryTrustAndHosts) {
  const std::vector<std::string> hosts = {"m1.relay.example"};
  EXPECT_TRUE(cert_.NeedsRenew(hosts, base::Now()));  // nothing there yet
  EXPECT_FALSE(cert_.Usable(hosts, base::Now()));
  ASSERT_TRUE(cert_.Obtain(base::Context::Background(), client_, hosts));
  const base::Time end = *cert_.NotAfter();
  EXPECT_FALSE(cert_.NeedsRenew(hosts, end - 24h * 31));
  EXPECT_TRUE(cert_.NeedsRenew(hosts, end - 24h * 29));
  EXPECT_TRUE(cert_.Usable(hosts, end - 24h * 29));
  EXPECT_TRUE(cert_.Usable(hosts, end - 1s));
  EXPECT_FALSE(cert_.Usable(hosts, end + 1s));

  // A host that the chain does not cover makes it due; fewer hosts do not.
  EXPECT_TRUE(cert_.NeedsRenew({"m1.relay.example", "new.example"}, end - 24h * 31));
  EXPECT_FALSE(cert_.NeedsRenew({}, end - 24h * 31));

  // The older single-host form of the metadata still reads.
  ASSERT_TRUE(base::WriteFileAtomic(cert_.MetaPath,
                                    R"({"host":"m1.relay.example","not_after":")" +
                                        base::FormatRFC3339(end, base::Zone::kUTC) + R"("})",
                                    0600));
  EXPECT_FALSE(cert_.NeedsRenew(hosts, end - 24h * 31));

  // A key that no longer fits the chain (it was deleted and made anew) makes it due.
  ASSERT_TRUE(base::Remove(cert_.KeyPath));
  ASSERT_TRUE(cert_.Key());
  EXPECT_TRUE(cert_.NeedsRenew(hosts, end - 24h * 31));
}

// The loader behind a TLS listener: each handshake gets the certificate on disk now.
class LoaderTest : public MachineCert {
 protected:
  // Writes a certificate for host with a key of its own into the loader's files.
  void install(const std::string& host) {
    auto issued = ca_->Issue({host}, base::Now() + 24h * 40);
    ASSERT_TRUE(issued);
    ASSERT_TRUE(WritePrivate(cert_.KeyPath, issued->key));
    ASSERT_TRUE(WritePrivate(cert_.ChainPath, issued->chain));
  }
  std::string serve(Loader& l) {
    server_ = std::make_unique<base::http::Server>(
        [](base::http::Request&, base::http::ResponseWriter& w) { (void)w.Write("ok"); });
    return *server_->ListenTLS("127.0.0.1:0", {.context = l.TLSConfig()});
  }
  // Returns the name of the certificate the server presents, or "" when the handshake fails.
  std::string presented(const std::string& addr, testkit::tlstest::ClientOptions o = {}) {
    auto c = testkit::tlstest::Client::Dial(addr, std::move(o));
    if (!c) return "";
    auto pem = (*c)->PeerCertificate();
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    char cn[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    X509_free(x);
    return cn;
  }
  // Replaces a file so that its modification time surely changes.
  void touchLater(const std::string& path) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {base::Now().time_since_epoch().count() / 1000000000 + 10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::unique_ptr<base::http::Server> server_;
};

TEST_F(LoaderTest, HandshakesFollowTheFilesAndKeepAWorkingCertificate) {
  auto missing = Loader::New(cert_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + cert_.ChainPath + ": no such file or directory");

  install("first.example");
  auto l = Loader::New(cert_);
  ASSERT_TRUE(l) << l.error().message();
  const std::string addr = serve(**l);
  EXPECT_EQ(presented(addr, {.server_name = "first.example", .roots = ca_->RootsPath()}), "first.example");
  EXPECT_EQ(presented(addr, {.server_name = "whatever.example"}), "first.example");

  // A renewed pair is used from the next handshake on.
  install("second.example");
  touchLater(cert_.ChainPath);
  EXPECT_EQ(presented(addr), "second.example");

  // A chain that no longer fits the key leaves the working one in use.
  auto third = ca_->Issue({"third.example"}, base::Now() + 24h);
  ASSERT_TRUE(WritePrivate(cert_.ChainPath, third->chain));
  touchLater(cert_.ChainPath);
  EXPECT_EQ(presented(addr), "second.example");

  // Without a chain file the handshake fails; with it back, handshakes work again.
  ASSERT_TRUE(base::Rename(cert_.ChainPath, cert_.ChainPath + ".away"));
  EXPECT_EQ(presented(addr), "");
  ASSERT_TRUE(base::Rename(cert_.ChainPath + ".away", cert_.ChainPath));
  EXPECT_EQ(presented(addr), "second.example");
}

TEST_F(LoaderTest, OnlyTLS12AndUpAndOnlyHTTP11) {
  install("m1.example");
  auto l = Loader::New(cert_);
  ASSERT_TRUE(l);
  const std::string addr = serve(**l);
  EXPECT_TRUE(testkit::tlstest::Refused(addr, {.max_version = TLS1_1_VERSION}));
  auto v12 = testkit::tlstest::Client::Dial(addr, {.max_version = TLS1_2_VERSION});
  ASSERT_TRUE(v12) << v12.error().message();
  EXPECT_EQ((*v12)->Version(), "TLSv1.2");
  auto best = testkit::tlstest::Client::Dial(addr, {.alpn = {"h2", "http/1.1"}});
  ASSERT_TRUE(best);
  EXPECT_EQ((*best)->Version(), "TLSv1.3");
  EXPECT_EQ((*best)->ALPN(), "http/1.1");
  EXPECT_TRUE(testkit::tlstest::Refused(addr, {.alpn = {"h2"}}));
}

}  // namespace
}  // namespace lumbrant::remote
