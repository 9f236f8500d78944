/*
 * Checks setupLogger and parseLogLevel. It covers which level names are accepted and that records
 * are written one JSON object per line, filtered by level. It also checks that a log file is
 * created with mode 0644 less the umask and only ever appended to, and that an empty or unopenable
 * file name sends records to standard error. TempDir gives a test a fresh directory that is
 * removed afterwards. StderrCapture points descriptor 2 at a temporary file for its lifetime so
 * stderr output can be read back, and `lines` and `msgOf` split that text and pull out each
 * record's `msg`.
 */
#include "cmd/orvane/logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvane::cmd {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "orvane-logger-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX in place, which is why it is handed the string's own
    // buffer.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sends standard error to a temporary file while alive.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    ::dup2(fileno(file_), STDERR_FILENO);
  }
  // Standard error is restored before the file is closed, and fclose also deletes the tmpfile.
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string text() const {
    // Both descriptors share one file offset, so rewinding makes each call return all output
    // captured so far, not just what came since the last call.
    std::rewind(file_);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  FILE* file_;
  int saved_;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops each newline and yields no empty entry after a final one.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string msgOf(const std::string& line) {
  // A line that is not a JSON object with a `msg` string throws, which fails the calling test.
  return std::string(boost::json::parse(line).as_object().at("msg").as_string());
}

TEST(SetupLoggerTest, LevelNamesAreExactLowerCase) {
  // Only the four exact lower-case names select a level. Other case, the empty string, `warning`
  // and a leading space all fall back to Info.
  const std::pair<std::string, core::LogLevel> cases[] = {
      {"debug", core::LogLevel::Debug}, {"info", core::LogLevel::Info},
      {"warn", core::LogLevel::Warn},   {"error", core::LogLevel::Error},
      {"WARN", core::LogLevel::Info},   {"Debug", core::LogLevel::Info},
      {"", core::LogLevel::Info},       {"warning", core::LogLevel::Info},
      {" warn", core::LogLevel::Info},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parseLogLevel(text), want) << '"' << text << '"';
    // An empty file name logs to standard error, so the level can be checked without creating a
    // file.
    EXPECT_EQ(setupLogger(text, "")->level(), want) << '"' << text << '"';
  }
}

TEST(SetupLoggerTest, WritesJsonLinesAtTheChosenLevelToTheFile) {
  TempDir dir;
  const fs::path file = dir.path() / "orvane.log";
  {
    // The logger lives only inside this block, so it is destroyed before the file is read back.
    auto logger = setupLogger("warn", file.string());
    logger->info("dropped");
    logger->warn("kept", {{"addr", ":8080"}});
  }
  std::vector<std::string> got = lines(readFile(file));
  ASSERT_EQ(got.size(), 1u);
  boost::json::object record = boost::json::parse(got[0]).as_object();
  EXPECT_EQ(record.at("level").as_string(), "WARN");
  EXPECT_EQ(record.at("msg").as_string(), "kept");
  // Fields given with a record become keys of the same JSON object.
  EXPECT_EQ(record.at("addr").as_string(), ":8080");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and at once restored. With umask 022
  // the expected mode is 0644; with 077 it is 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

TEST(SetupLoggerTest, AppendsAndNeverTruncates) {
  TempDir dir;
  const fs::path file = dir.path() / "orvane.log";
  std::ofstream(file) << "earlier line\n";
  // Each logger is a temporary destroyed at the end of its statement, so the two starts open the
  // file one after the other.
  setupLogger("info", file.string())->info("first start");
  setupLogger("info", file.string())->info("second start");

  std::vector<std::string> got = lines(readFile(file));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "earlier line");
  EXPECT_EQ(msgOf(got[1]), "first start");
  EXPECT_EQ(msgOf(got[2]), "second start");
}

TEST(SetupLoggerTest, UnopenableFileFallsBackToStderrSilently) {
  TempDir dir;
  // The parent directory does not exist, so the file cannot be opened.
  const fs::path file = dir.path() / "missing" / "orvane.log";
  StderrCapture capture;
  auto logger = setupLogger("info", file.string());
  // The fallback prints no complaint of its own.
  EXPECT_EQ(capture.text(), "");
  logger->info("still logging");
  std::vector<std::string> got = lines(capture.text());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(msgOf(got[0]), "still logging");
  EXPECT_FALSE(fs::exists(file));
}

TEST(SetupLoggerTest, EmptyFileNameLogsToStderr) {
  StderrCapture capture;
  setupLogger("debug", "")->debug("to stderr");
  std::vector<std::string> got = lines(capture.text());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(msgOf(got[0]), "to stderr");
}

}  // namespace
}  // namespace orvane::cmd
