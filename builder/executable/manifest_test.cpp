/*
 * Tests the manifest checks in four groups: what manifest_problem accepts, what it refuses and
 * with which reason, what manifest_execution_level extracts, and what builtin_manifest produces
 * for each level. Each group is table-driven, so a new case is one more row. Refusals are checked
 * by a substring of the problem text, so wording around the reason can change freely, but the
 * quoted fragment itself must stay.
 */
#include "builder/executable/manifest.h"

#include <gtest/gtest.h>

#include "builder/base/builtin_stub.h"

namespace onefile {
namespace {

TEST(Manifest, AcceptsWellFormedAssemblies) {
  const char* cases[] = {
      "<assembly/>",
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<assembly "
      "xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion='1.0'></assembly>\n",
      "<!-- before --><asmv1:assembly xmlns:asmv1=\"urn:x\"><a b=\"&amp;&lt;&#65;&#x41;\">t &gt; "
      "<![CDATA[<raw & text>]]><?pi x?></a><!-- inside --></asmv1:assembly>\r\n<!-- after -->",
      "<assembly>\u00E9\u65E5<x\n  y = \"1\"\t/></assembly >",
  };
  // An empty problem means acceptance, so comparing with "" both checks the result and prints the
  // problem on failure; streaming `xml` names the failing case.
  for (const char* xml : cases) EXPECT_EQ(manifest_problem(xml), "") << xml;
  // The built-in manifest is a byte array with a separate size, so the string is built from
  // pointer and length; it must pass the same check a shipper's manifest faces.
  std::string builtin(reinterpret_cast<const char*>(onefile_builtin_manifest), onefile_builtin_manifest_size);
  EXPECT_EQ(manifest_problem(builtin), "");
}

TEST(Manifest, RefusesWhatIsNotOneSayingWhereAndWhy) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "no root element"},
      {"just text", "line 1: text before the root element"},
      {"<assembly>", "never closed"},
      {"<assembly><a></b></assembly>", "</b> closes <a>"},
      {"<assembly></assembly><assembly/>", "something after the root element"},
      {"<html></html>", "root element is <html>, not <assembly>"},
      {"<assembly a=1/>", "not quoted"},
      {"<assembly a='1' a='2'/>", "given twice"},
      {"<assembly a/>", "has no value"},
      {"<assembly a='<'/>", "'<' in the value"},
      {"<assembly>&nbsp;</assembly>", "unknown reference &nbsp;"},
      {"<assembly>a & b</assembly>", "starts no reference"},
      {"<assembly><!-- a -- b --></assembly>", "'--' inside a comment"},
      {"<assembly><!-- open</assembly>", "comment that is never closed"},
      {"<assembly><![CDATA[x</assembly>", "CDATA section that is never closed"},
      {"<!DOCTYPE assembly [<!ENTITY x 'y'>]><assembly/>", "document type"},
      {"\n\n<assembly><?xml version='1.0'?></assembly>", "line 3: an XML declaration that is not at the start"},
      {"<assembly>\xC3</assembly>", "not valid UTF-8"},
      {"<assembly><1/></assembly>", "starts no element"},
      {"<assembly x='1'y='2'/>", "not closed properly"},
  };
  for (const auto& [xml, reason] : cases) {
    std::string problem = manifest_problem(xml);
    // find, not equality: only the reason fragment is fixed, and the message may carry more around
    // it.
    EXPECT_NE(problem.find(reason), std::string::npos) << xml << ": " << problem;
  }
}

TEST(Manifest, FindsTheRequestedExecutionLevel) {
  // The second row puts different prefixes on the root and on requestedExecutionLevel, so the
  // lookup ignores prefixes; the third has the element without a level.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"<assembly><trustInfo><security><requestedPrivileges><requestedExecutionLevel level=\"requireAdministrator\" "
       "uiAccess=\"false\"/></requestedPrivileges></security></trustInfo></assembly>",
       "requireAdministrator"},
      {"<a:assembly xmlns:a='x'><v3:requestedExecutionLevel level='highestAvailable'/></a:assembly>",
       "highestAvailable"},
      {"<assembly><requestedExecutionLevel uiAccess='false'/></assembly>", std::nullopt},
      {"<assembly/>", std::nullopt},
      // Not well formed: nothing is taken from it.
      {"<assembly><requestedExecutionLevel level='requireAdministrator'/>", std::nullopt},
  };
  for (const auto& [xml, level] : cases) EXPECT_EQ(manifest_execution_level(xml), level) << xml;
}

TEST(Manifest, TheBuiltInOneAsksForTheLevelGiven) {
  for (const char* level : {"asInvoker", "highestAvailable", "requireAdministrator"}) {
    bytes manifest = builtin_manifest(level);
    std::string xml(manifest.begin(), manifest.end());
    EXPECT_EQ(manifest_problem(xml), "");
    EXPECT_EQ(manifest_execution_level(xml), level);
  }
  bytes as_invoker = builtin_manifest("asInvoker");
  // Asking for asInvoker yields exactly the stored built-in bytes, so the default level changes
  // nothing in the output.
  EXPECT_EQ(as_invoker, bytes(onefile_builtin_manifest, onefile_builtin_manifest + onefile_builtin_manifest_size));
  EXPECT_TRUE(is_execution_level("highestAvailable"));
  // Level names are matched case-sensitively, so a lowercase spelling is refused.
  EXPECT_FALSE(is_execution_level("requireadministrator"));
  EXPECT_FALSE(is_execution_level(""));
}

}  // namespace
}  // namespace onefile
