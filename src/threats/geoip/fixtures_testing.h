// For the tests of the address lookups: small GeoLite2 databases written by
// the MaxMind writer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/support.h"

namespace geoiptesting {

// City (198.51.100.0/24: Europe, France, a city with an apostrophe), ASN
// (198.51.100.0/24: 64500 "Test One") and Country databases under
// root + /usr/local/share/GeoIP; `country` false leaves the Country file out.
inline void WriteDatabases(const testsupport::TempRoot& root, bool country = true) {
  const std::string dir = root("/usr/local/share/GeoIP");
  std::filesystem::create_directories(dir);
  const std::string script = root("/mmdb.pl");
  testsupport::WriteFile(script, R"(use MaxMind::DB::Writer::Tree;
my %types = (autonomous_system_number => 'uint32', autonomous_system_organization => 'utf8_string',
  city => 'map', continent => 'map', country => 'map', location => 'map', names => 'map',
  en => 'utf8_string', code => 'utf8_string', iso_code => 'utf8_string', time_zone => 'utf8_string');
sub write_db {
  my ($path, $type, $data) = @_;
  my $tree = MaxMind::DB::Writer::Tree->new(ip_version => 6, record_size => 24,
    database_type => $type, languages => ['en'], description => {en => 'test'},
    remove_reserved_networks => 0, map_key_type_callback => sub { $types{$_[0]} });
  $tree->insert_network('198.51.100.0/24', $data);
  open my $fh, '>:raw', $path or die;
  $tree->write_tree($fh);
}
my $geo = {continent => {code => 'EU', names => {en => 'Europe'}},
  country => {iso_code => 'FR', names => {en => 'France'}},
  city => {names => {en => "L'Isle"}}, location => {time_zone => 'Europe/Paris'}};
write_db("$ARGV[0]/GeoLite2-City.mmdb", 'GeoLite2-City', $geo);
write_db("$ARGV[0]/GeoLite2-Country.mmdb", 'GeoLite2-Country', $geo) if $ARGV[1];
write_db("$ARGV[0]/GeoLite2-ASN.mmdb", 'GeoLite2-ASN',
  {autonomous_system_number => 64500, autonomous_system_organization => 'Test One'});
)");
  ASSERT_EQ(
      testsupport::Capture("perl " + script + " " + dir + " " + (country ? "1" : "0") + " 2>&1"),
      "");
}

}  // namespace geoiptesting
