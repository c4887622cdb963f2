// The formats the command writes are listed once, in tools/outputs.cpp; the
// copies that cannot include it (the bash completion, the Python package's
// constants) are read here as text and held to that list.
#include "outputs.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vorlix_cli::kWritableFormats;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The quoted words of `text` ("png" or b".png" alike), in order.
std::vector<std::string> quoted(const std::string& text) {
  std::vector<std::string> words;
  std::regex word("b?\"([^\"]*)\"");
  for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it)
    words.push_back((*it)[1]);
  return words;
}

std::vector<std::string> names(bool with_others) {
  std::vector<std::string> list;
  for (const auto& f : kWritableFormats) {
    list.push_back(f.name);
    if (with_others && f.other_extension) list.push_back(f.other_extension + 1);
  }
  return list;
}

std::vector<std::string> extensions() {
  std::vector<std::string> list;
  for (const auto& f : kWritableFormats) {
    list.push_back(f.extension);
    if (f.other_extension) list.push_back(f.other_extension);
  }
  return list;
}

TEST(WritableFormats, TheCompletionOffersTheFormatsFormatTakes) {
  std::string text = read_text(VORLIX_SOURCE_DIR "/tools/vorlix.bash-completion");
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(text, m, std::regex("--format\\)\\s*\n[^\n]*compgen -W \"([^\"]*)\"")))
      << "no --format case in the completion";
  std::istringstream words(m[1].str());
  std::vector<std::string> offered{std::istream_iterator<std::string>(words), {}};
  // The command the completion is installed with is built with the photo
  // intake, whose row (webp, last) this test, built without it, lacks.
  std::vector<std::string> wanted = names(false);
  if (wanted.back() != "webp") wanted.push_back("webp");
  EXPECT_EQ(offered, wanted);
}

TEST(WritableFormats, ThePythonPackagesTuplesAreTheSameList) {
  // Every tuple the package assigns that starts with the first format, by
  // name or by extension, is the whole list in the same order.
  const std::string first = kWritableFormats[0].name;
  std::regex tuple("=\\s*\\(\\s*b?\"\\.?" + first + "\"[^)]*\\)");
  int extension_tuples = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(VORLIX_SOURCE_DIR "/bindings/python/vorlix")) {
    if (entry.path().extension() != ".py") continue;
    std::string text = read_text(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), tuple), end; it != end; ++it) {
      std::vector<std::string> words = quoted(it->str());
      bool dotted = words[0][0] == '.';
      if (dotted) ++extension_tuples;
      EXPECT_EQ(words, dotted ? extensions() : names(true)) << entry.path() << ": " << it->str();
    }
  }
  // The package may make its format names from its extensions; its
  // extensions it must list.
  EXPECT_GT(extension_tuples, 0) << "no tuple of extensions found in the Python package";
}

// Each format by its name, its extensions in any case, and the name of an
// output written in it.
TEST(WritableFormats, EachFormatIsNamedAndWrittenByItsExtensions) {
  for (const auto& f : kWritableFormats) {
    SCOPED_TRACE(f.name);
    std::string upper = f.extension;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(vorlix_cli::format_extension(f.name), f.extension);
    EXPECT_TRUE(vorlix_cli::writable_extension(upper));
    EXPECT_TRUE(vorlix_cli::writes_format(std::string("out") + upper, f.extension));
    if (f.other_extension) {
      EXPECT_EQ(vorlix_cli::format_extension(f.other_extension + 1), f.extension);
      EXPECT_TRUE(vorlix_cli::writes_format(std::string("out") + f.other_extension, f.extension));
    }
  }
  EXPECT_FALSE(vorlix_cli::writable_extension(".gif"));
  EXPECT_EQ(vorlix_cli::format_extension("gif"), "");
  EXPECT_TRUE(vorlix_cli::writes_format("out", ".png"));  // no extension: PNG
  EXPECT_FALSE(vorlix_cli::writes_format("out.jpg", ".png"));
  EXPECT_EQ(vorlix_cli::spelled(", ", " or ", true, "/"), ".png, .jpg/.jpeg, .bmp or .tga");
}

}  // namespace
