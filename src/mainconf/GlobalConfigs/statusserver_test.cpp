/*
 * Pins the generated status server block and MIME table to exact text, then checks which paths the
 * writing functions use. The golden server texts are joined from three shared fragments, so a test
 * of an option only adds the lines that option brings, and the place where they are joined in
 * shows where the generator must put them. The tests that write files work below a
 * testsupport::TempRoot and create the target directory before they call the writer.
 */
#include "mainconf/GlobalConfigs/statusserver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/support.h"

namespace GlobalConfigs {
namespace {

// Ends right after the upstream name, because the WAF line belongs between this part and the
// listen line. "[TAG]" is the second argument of StatusServerText, so the golden calls pass "TAG".
const std::string kHead =
    "#\t Server block --------------- [TAG]\n"
    "server {\n"
    "\tset $proxy_upstream_name \"default-0\";\n";
// Stops inside the still open /internal-zelmar-status location, so that the traffic status lines
// can be joined in before its access rules.
const std::string kStatus =
    "\tlisten 127.0.0.1:1842;\n"
    "\tlocation /nginx_status/ {\n"
    "\t\tstub_status on;\n"
    "\t\taccess_log   off;\n"
    "\t\tallow 127.0.0.1;\n"
    "\t\tdeny all;\n"
    "\t}\n"
    "\tlocation /internal-zelmar-status {\n"
    "\t\taccess_log off;\n";
// The first three lines close the location that kStatus leaves open; the two fragments are only
// valid together and in this order.
const std::string kAcme =
    "\t\tallow 127.0.0.1;\n"
    "\t\tdeny all;\n"
    "\t}\n"
    "\n"
    "\tlocation ^~ /.well-known/acme-challenge/ {\n"
    "\t\tdefault_type \"text/plain\";\n"
    "\t\tproxy_set_header Accept-Encoding \"\";\n"
    "\t\tproxy_set_header X-Real-IP $remote_addr;\n"
    "\t\tproxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
    "\t\tproxy_set_header X-Forwarded-Proto $scheme;\n"
    "\t\tproxy_set_header Host $http_host;\n"
    "\t\tproxy_pass http://127.0.0.1:2232/;\n"
    "\t}\n"
    "\n";

TEST(StatusServer, GoldenWithoutOptions) {
  // The closing brace is the last character of the block: the comparison is byte for byte, so a
  // newline after it would fail.
  EXPECT_EQ(StatusServerText({}, "TAG"), kHead + kStatus + kAcme + "}");
}

TEST(StatusServer, GoldenWithWafAndTrafficStatus) {
  StatusServerInput in;
  in.waf = true;
  in.traffic_status = true;
  // The two options land at different depths: modsecurity at server level before the listen line
  // and without a tab, the display lines inside the location left open by kStatus.
  EXPECT_EQ(StatusServerText(in, "TAG"), kHead + "modsecurity off;\n" + kStatus +
                                             "\t\tvhost_traffic_status_display;\n"
                                             "\t\tvhost_traffic_status_display_format json;\n" +
                                             kAcme + "}");
}

TEST(StatusServer, GoldenWordpressLocation) {
  StatusServerInput in;
  in.wordpress = true;
  // Tabs, uneven spacing and the repeated SCRIPT_FILENAME and PATH_INFO rows are all part of the
  // expected text. $path_info is set from $fastcgi_path_info above and used by the last PATH_INFO
  // row.
  const std::string wp =
      "\tlocation ~ ^/(fpm-wordpress-status|ping)$ {\n"
      "\t\taccess_log   off;\n"
      "\t\tallow 127.0.0.1;\n"
      "\t\tdeny all;\n"
      "\t\tset $path_info $fastcgi_path_info;\n"
      "\t\tfastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n"
      "\t\tfastcgi_pass unix:/run/wordpress-phpfpm.sock;\n"
      "\t\tfastcgi_index index.php;\n"
      "\t\tfastcgi_param   HTTP_PROXY              \"\";\n"
      "\t\tfastcgi_param   QUERY_STRING            $query_string;\n"
      "\t\tfastcgi_param   REQUEST_METHOD          $request_method;\n"
      "\t\tfastcgi_param   CONTENT_TYPE            $content_type;\n"
      "\t\tfastcgi_param   CONTENT_LENGTH          $content_length;\n"
      "\t\tfastcgi_param   SCRIPT_FILENAME         $document_root$fastcgi_script_name;\n"
      "\t\tfastcgi_param   SCRIPT_NAME             $fastcgi_script_name;\n"
      "\t\tfastcgi_param   PATH_INFO               $fastcgi_path_info;\n"
      "\t\tfastcgi_param   PATH_TRANSLATED   \t  $document_root$fastcgi_path_info;\n"
      "\t\tfastcgi_param   REQUEST_URI             $request_uri;\n"
      "\t\tfastcgi_param   DOCUMENT_URI            $document_uri;\n"
      "\t\tfastcgi_param   DOCUMENT_ROOT           $document_root;\n"
      "\t\tfastcgi_param   SERVER_PROTOCOL         $server_protocol;\n"
      "\t\tfastcgi_param   GATEWAY_INTERFACE       CGI/1.1;\n"
      "\t\tfastcgi_param   SERVER_SOFTWARE         nginx/$nginx_version;\n"
      "\t\tfastcgi_param   REMOTE_ADDR             $remote_addr;\n"
      "\t\tfastcgi_param   REMOTE_PORT             $remote_port;\n"
      "\t\tfastcgi_param   SERVER_ADDR             $server_addr;\n"
      "\t\tfastcgi_param   SERVER_PORT             $server_port;\n"
      "\t\tfastcgi_param   SERVER_NAME             $server_name;\n"
      "\t\tfastcgi_param   HTTPS                   $https;\n"
      "\t\tfastcgi_param   REDIRECT_STATUS \t       200;\n"
      "\t\tfastcgi_param   PATH_INFO               $path_info;\n"
      "\t}\n";
  // The extra location follows the ACME one and comes directly before the closing brace.
  EXPECT_EQ(StatusServerText(in, "TAG"), kHead + kStatus + kAcme + wp + "}");
}

TEST(StatusServer, DefaultOneWritesTheModeTree) {
  testsupport::TempRoot root;
  std::filesystem::create_directories(root("/etc/nginx-temp/builder/conf.d"));
  // With true the file goes to the staging tree; the last check of this test makes sure the live
  // path stays untouched.
  defaultOne(true);
  const std::string text =
      testsupport::ReadFile(root("/etc/nginx-temp/builder/conf.d/nginx_status.conf"));
  EXPECT_NE(text.find("\tlisten 127.0.0.1:1842;\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n}")) << text;
  // Nothing in this fresh root turns the WordPress option on, so its location must be absent.
  EXPECT_EQ(text.find("fpm-wordpress-status"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root("/etc/nginx/conf.d/nginx_status.conf")));
}

TEST(MimeTypes, RowsAndLayout) {
  const std::string text = MimeTypesText();
  EXPECT_TRUE(
      text.starts_with("\ntypes {\n\ttext/html                             html htm shtml;\n"))
      << text;
  EXPECT_TRUE(text.ends_with("\tvideo/x-msvideo                       avi;\n}\n")) << text;
  // The rows mix spaces and tabs as separators, and text/plain has one row for each of its two
  // extensions. The last string spans a group boundary: the rss row, an empty line, then the first
  // row of the next group.
  for (const char* row : {"\ttext/plain                            txt;\n",
                          "\ttext/plain                            version;\n",
                          "\tapplication/x-javascript\t\tjs;\n", "\tapplication/binary\t\t\tbin;\n",
                          "\tapplication/rss+xml                   rss;\n\n\ttext/mathml"}) {
    EXPECT_NE(text.find(row), std::string::npos) << row;
  }
  // 78 rows, seven groups.
  size_t rows = 0, blanks = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // A row is a newline followed by a tab, so the "types {" line and the closing brace don't
    // count. The bounds check keeps the final newline from reading past the text.
    if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] == '\t') ++rows;
    // In "rss;\n\n\ttext/mathml" the first newline counts as a blank and the second as a row. The
    // newline that opens the text is followed by "types", so it counts as neither.
    if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] == '\n') ++blanks;
  }
  EXPECT_EQ(rows, 78u);
  // Empty lines stand only between groups, so seven groups give six.
  EXPECT_EQ(blanks, 6u);
}

TEST(MimeTypes, WritesIntoTheGivenBase) {
  testsupport::TempRoot root;
  std::filesystem::create_directories(root("/etc/nginx"));
  mimeTypes(root("/etc/nginx"));
  EXPECT_EQ(testsupport::ReadFile(root("/etc/nginx/mime.types")), MimeTypesText());
}

}  // namespace
}  // namespace GlobalConfigs
