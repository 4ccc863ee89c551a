/*
 * Tests the certificate wizard against a fake store and site model kept in the fixture's maps and
 * vectors. SetUp fills the hooks with lambdas that record each request and obey the fault
 * switches, while the site rows live in a real SQLite database under a temporary root. A test adds
 * a site, runs the wizard, and then reads from the recorded state what was asked for and bound.
 * The last test leaves the hooks at their defaults.
 */
#include "control/NginxWizard/NginxWizard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "control/classcerts/certstore.h"
#include "core/futils/host.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "support/support.h"

namespace NginxWizard {
namespace {

namespace fs = std::filesystem;
using classcerts::CertificateRecord;
using classcerts::SubCertificateServer;

// The tag goes on after the colon with text that the tests leave open, so they compare only this
// start and the end of the error.
constexpr std::string_view kTagStart = "NginxWizard.cpp[NginxWizard.WizardCreateSelfSigned:";
// Longer than the wizard's minimum of 20, so an authority stored with it is reused by a second
// run.
const std::string kKey(64, 'K');  // a stored private key

// What the fake store and site model get wrong on purpose.
struct Faults {
  bool fail_ca = false;        // the authority cannot be made
  bool lose_ca_id = false;     // it is stored without an id
  bool hide_issued = false;    // issued server certificates are never found
  bool fail_set_info = false;  // the site parameter cannot be stored
};

// The certificate store and the site model of the layers above, filled into
// the hooks: authorities by name, issued server certificates, and the site
// parameters written.
class Wizard : public ::testing::Test {
 protected:
  // The table must exist before the first AddSite. The hooks capture this fixture, so TearDown has
  // to take them out again.
  void SetUp() override {
    fs::create_directories(root_("/home/zelmar/SQLITE"));
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db.has_value()) << db.error().text();
    ASSERT_TRUE((*db)
                    ->Exec("CREATE TABLE nginx_services (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
                           "servicename text, hosts text, enabled INTEGER)")
                    .has_value());

    // Single reads the row through the handle it is given.
    SingleHook.Set([](NginxSingleMainConf site) {
      // Any failure returns the record as it came, with an empty name and no hosts.
      auto st = site.Db->Prepare("SELECT servicename, hosts FROM nginx_services WHERE ID=?");
      if (!st || !st->Bind(1, site.ID)) return site;
      if (auto row = st->Step(); row && *row) {
        site.Servicename = st->Text(0);
        site.Hosts = st->Text(1);
      }
      return site;
    });
    GetDomainsHook.Set([](const NginxSingleMainConf& site) {
      std::vector<std::string> out;
      std::string_view rest = futils::Trim(site.Hosts);
      while (!rest.empty()) {
        const auto sep = rest.find("||");
        const std::string_view part = futils::Trim(rest.substr(0, sep));
        // In "x||old.example>new.example||c.example" the first part is too short and the second is
        // a redirect, so only "c.example" is kept.
        if (part.size() > 2 && part.find('>') == std::string_view::npos) out.emplace_back(part);
        // The last part has no separator after it; going on would add 2 to npos.
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + 2);
      }
      return out;
    });
    SetInfoHook.Set([this](const std::string& key, const std::string& value,
                           std::int64_t site) -> futils::Result<> {
      // Fails before writing, so a refused binding leaves no trace in params_.
      if (faults_.fail_set_info) return futils::Fail("database is locked");
      params_[{site, key}] = value;
      return {};
    });
    classcerts::LoadCertificateFromDBHook.Set(
        [this](const std::string& name, std::int64_t) -> futils::Result<CertificateRecord> {
          auto it = authorities_.find(name);
          if (it == authorities_.end()) return futils::Fail("certificate " + name + " not found");
          return it->second;
        });
    classcerts::CreateSelfSignedCertificateHook.Set(
        [this](const CertificateRecord& r) -> futils::Result<CertificateRecord> {
          // Recorded before the fault is checked, so a failed attempt is counted too.
          ca_requests_.push_back(r);
          if (faults_.fail_ca) return futils::Fail("RSA key generation failed");
          CertificateRecord stored = r;
          // The first authority gets 100, the next 101. They differ from the server certificate
          // ids, which start at 1, so a mix-up of the two would show in the binding.
          stored.CertID = faults_.lose_ca_id ? 0 : 100 + static_cast<int>(authorities_.size());
          stored.PrivateKeyData = kKey;
          // Stored even with id 0: the wizard then finds the record again but no id in it, which
          // is the failure that lose_ca_id is meant to reach.
          authorities_[r.CommonName] = stored;
          return stored;
        });
    classcerts::CreateServerCertificateHook.Set(
        [this](const SubCertificateServer& r) -> futils::Result<> {
          // Catches a wizard that asks for a signature before it has an authority.
          if (r.CertID == 0) return futils::Fail("CertID is zero");
          issued_.push_back(r);
          return {};
        });
    classcerts::ClientCertificateIDHook.Set(
        [this](const std::string& cn,
               const std::string& authority) -> futils::Result<std::int64_t> {
          if (authorities_.count(authority) == 0) {
            return futils::Fail("Error certificate not found for " + authority);
          }
          // A successful answer of 0, not an error: the store works but finds nothing.
          if (faults_.hide_issued) return std::int64_t{0};
          for (std::size_t i = 0; i < issued_.size(); ++i) {
            // The id is the position plus one, which keeps 0 free for "not found". The first
            // certificate with the name wins.
            if (issued_[i].CommonName == cn) return static_cast<std::int64_t>(i + 1);
          }
          return std::int64_t{0};
        });
  }

  // The hooks outlive the fixture. Left in place, their lambdas would point to a destroyed object
  // in the next test.
  void TearDown() override {
    SingleHook.Reset();
    GetDomainsHook.Reset();
    SetInfoHook.Reset();
    classcerts::LoadCertificateFromDBHook.Reset();
    classcerts::CreateSelfSignedCertificateHook.Reset();
    classcerts::CreateServerCertificateHook.Reset();
    classcerts::ClientCertificateIDHook.Reset();
  }

  void AddSite(int id, const std::string& name, const std::string& hosts) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)
                    ->Exec("INSERT INTO nginx_services (ID, servicename, hosts, enabled) "
                           "VALUES (?, ?, ?, 1)",
                           id, name, hosts)
                    .has_value());
  }

  // "(unset)" tells a binding that was never written from one written as an empty text.
  std::string Param(std::int64_t site) const {
    auto it = params_.find({site, "ssl_certificate"});
    return it == params_.end() ? "(unset)" : it->second;
  }

  testsupport::TempRoot root_;
  // Keyed by common name, which the wizard takes from the service name.
  std::map<std::string, CertificateRecord> authorities_;
  std::vector<CertificateRecord> ca_requests_;
  // In order of issue; the lookup hook derives the ids from this order, so clearing it restarts
  // them at 1.
  std::vector<SubCertificateServer> issued_;
  // Keyed by site id and parameter name.
  std::map<std::pair<std::int64_t, std::string>, std::string> params_;
  Faults faults_;
};

TEST_F(Wizard, NamesOfTheServerCertificate) {
  const std::string me = futils::CurrentHostname();
  struct Case {
    const char* name;
    std::string hosts;
    std::vector<std::string> want;  // commonName, subjectAltName, 1, 2
  };
  // The machine's name follows the host names. With two hosts it takes the third place and the
  // fourth stays empty; with five, the four places are full before its turn comes.
  const Case cases[] = {
      {"no host names", "", {me, "", "", ""}},
      {"two host names", " a.example || b.example ", {"a.example", "b.example", me, ""}},
      {"five host names",
       "a.example||b.example||c.example||d.example||e.example",
       {"a.example", "b.example", "c.example", "d.example"}},
      {"redirects and short names are no names",
       "x||old.example>new.example||c.example",
       {"c.example", me, "", ""}},
  };
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restarts the certificate ids, which is why each case expects "SUB:1".
    issued_.clear();
    // A service name of its own gives each case a fresh authority, and so exactly one issued
    // certificate.
    AddSite(id, std::string("svc") + std::to_string(id), c.hosts);
    auto r = WizardCreateSelfSigned(id);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(issued_.size(), 1u);
    const SubCertificateServer& s = issued_[0];
    EXPECT_EQ((std::vector<std::string>{s.CommonName, s.SubjectAltName, s.SubjectAltName1,
                                        s.SubjectAltName2}),
              c.want);
    EXPECT_EQ(s.CertificateMaxDays, 3650);
    // The certificate must be signed by the authority of this very site, not by one left from an
    // earlier case.
    EXPECT_EQ(s.CertID, authorities_.at(std::string("svc") + std::to_string(id)).CertID);
    EXPECT_EQ(Param(id), "SUB:1");
    ++id;
  }
}

TEST_F(Wizard, FreshAuthorityNamedAfterTheService) {
  AddSite(3, "Shop", "shop.example");
  auto r = WizardCreateSelfSigned(3);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(ca_requests_.size(), 1u);
  EXPECT_EQ(ca_requests_[0].CommonName, "Shop");
  EXPECT_EQ(ca_requests_[0].SubjectAltName, futils::CurrentHostname());
  EXPECT_EQ(ca_requests_[0].CertificateMaxDays, 3650);
  // The request carries no id; the store assigns it.
  EXPECT_EQ(ca_requests_[0].CertID, 0);
  EXPECT_EQ(Param(3), "SUB:1");

  // A second run reuses both: nothing created, the binding written again.
  params_.clear();
  ASSERT_TRUE(WizardCreateSelfSigned(3).has_value());
  // Still the counts of the first run: the stored key is long enough and the lookup finds the
  // certificate.
  EXPECT_EQ(ca_requests_.size(), 1u);
  EXPECT_EQ(issued_.size(), 1u);
  EXPECT_EQ(Param(3), "SUB:1");
}

TEST_F(Wizard, AuthorityWithoutUsableKeyIsMadeAgain) {
  AddSite(3, "Shop", "shop.example");
  CertificateRecord weak;
  weak.CommonName = "Shop";
  // The id alone would do; it is the key of 5 characters, below the minimum of 20, that makes the
  // wizard create the authority anew.
  weak.CertID = 7;
  weak.PrivateKeyData = "short";
  authorities_["Shop"] = weak;
  ASSERT_TRUE(WizardCreateSelfSigned(3).has_value());
  EXPECT_EQ(ca_requests_.size(), 1u);
}

TEST_F(Wizard, Failures) {
  struct Case {
    const char* name;
    int site;
    // A plain function pointer, so the lambdas in the table cannot capture and receive the faults
    // as an argument.
    void (*arrange)(Faults&);
    std::string error;  // after the caller tag
    // How many server certificates were requested by the time the run failed.
    std::size_t issued;
  };
  const Case cases[] = {
      {"unknown site", 42, [](Faults&) {}, ": site 42 not found", 0},
      {"store cannot make the authority", 3, [](Faults& f) { f.fail_ca = true; },
       ": RSA key generation failed", 0},
      {"authority without id", 3, [](Faults& f) { f.lose_ca_id = true; },
       ": No ID after certificate creation", 0},
      // The store never finds what it issued: two attempts, then the error.
      {"server certificate not found", 3, [](Faults& f) { f.hide_issued = true; },
       ": find sub-certificate failed (2)", 2},
      {"binding not stored", 3, [](Faults& f) { f.fail_set_info = true; }, ": database is locked",
       1},
  };
  // Added once for all cases; site 42 never gets a row.
  AddSite(3, "Shop", "shop.example");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything is reset for each case. An authority left by an earlier one would be reused, and
    // the faults in creating it would never be reached.
    faults_ = Faults{};
    authorities_.clear();
    ca_requests_.clear();
    issued_.clear();
    params_.clear();
    c.arrange(faults_);

    auto r = WizardCreateSelfSigned(c.site);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with(kTagStart)) << r.error().text();
    EXPECT_TRUE(r.error().text().ends_with(c.error)) << r.error().text();
    EXPECT_EQ(issued_.size(), c.issued);
    // Whatever step fails, the site must not end up with a binding.
    EXPECT_TRUE(params_.empty());
    // The check for the site comes before any creation, so nothing may have been asked of the
    // store.
    if (c.site == 42) {
      EXPECT_TRUE(ca_requests_.empty()) << "an authority for no site";
    }
  }
}

// Uses no fixture, so each hook gives its default answer. The row lets the wizard pass the site
// check; the run then ends at the certificate store, before any binding is tried.
TEST(WizardOff, WithoutSiteModelAndStoreNothingIsBound) {
  testsupport::TempRoot root;
  fs::create_directories(root("/home/zelmar/SQLITE"));
  auto db = SqliteConns::NginxConnectRW();
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)
                  ->Exec("CREATE TABLE nginx_services (ID INTEGER PRIMARY KEY, servicename text)")
                  .has_value());
  ASSERT_TRUE((*db)->Exec("INSERT INTO nginx_services VALUES (3, 'Shop')").has_value());
  auto r = WizardCreateSelfSigned(3);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().ends_with(": certificates are not available")) << r.error().text();
}

}  // namespace
}  // namespace NginxWizard
