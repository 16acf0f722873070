/*
 * Gives the tests temporary folders, whole-file reads and writes, and runs of the programs under
 * test with their output collected. TargetPrograms reads the environment once, and the rest builds
 * on its answer: TargetCommand puts the launcher in front, RunProcess recognises it there to
 * decide on a second run, and Normalized uses the windows flag to bring line ends to one form.
 */
#include "tests/support/test_support.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "tests/support/child_process.h"

namespace testing_support {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "linkpatch-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
  // buffer.
  if (::mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports a failed removal without throwing filesystem_error, which must not
  // leave a destructor.
  fs::remove_all(m_path, ec);
}

Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("can't read " + path.string());
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("can't write " + path.string());
}

namespace {

ProcessResult RunOnce(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ChildProcess child(argv, options);
  ProcessResult result;
  result.status = child.Wait();
  result.out = child.out();
  result.err = child.err();
  return result;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result = RunOnce(argv, options);
  // Every program under test says something when it fails. Under a loaded
  // machine the launcher (Wine) now and then fails to start one and ends
  // with no output at all: that run is not the program's, so it runs once
  // more, and the log says so.
  const std::string& launcher = TargetPrograms().launcher;
  // All conditions must hold: started through the launcher, a nonzero status and nothing on either
  // stream. The second result is returned whatever it is, so there is no third run.
  if (!launcher.empty() && !argv.empty() && argv[0] == launcher && result.status != 0 && result.out.empty() &&
      result.err.empty()) {
    std::cerr << "note: " << launcher << " ended with status " << result.status
              << " and no output; running the program once more\n";
    result = RunOnce(argv, options);
  }
  return result;
}

const Target& TargetPrograms() {
  // Set up on the first call and kept, so later changes to the environment have no effect.
  static const Target target = [] {
    Target t;
    const char* stub = std::getenv("LINKPATCH_TARGET_PATCHER");
    const char* tool = std::getenv("LINKPATCH_TARGET_TOOL");
    const char* launcher = std::getenv("LINKPATCH_TARGET_LAUNCHER");
    // A variable set to an empty string counts as unset, and the program from LINKPATCH_BIN_DIR is
    // used.
    t.patcher = stub != nullptr && *stub != '\0' ? fs::path(stub) : fs::path(LINKPATCH_BIN_DIR) / "linkpatch";
    t.tool = tool != nullptr && *tool != '\0' ? fs::path(tool) : fs::path(LINKPATCH_BIN_DIR) / "linkpatch-tool";
    t.launcher = launcher != nullptr ? launcher : "";
    t.windows = t.patcher.extension() == ".exe";
    const char* holdFile = std::getenv("LINKPATCH_TARGET_HOLD_FILE");
    if (holdFile != nullptr) t.holdFile = holdFile;
    return t;
  }();
  return target;
}

std::vector<std::string> TargetCommand(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (!TargetPrograms().launcher.empty()) argv.push_back(TargetPrograms().launcher);
  argv.push_back(program.string());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string Normalized(const std::string& out) {
  if (!TargetPrograms().windows) return out;
  std::string text;
  text.reserve(out.size());
  // Drops the CR of each CRLF pair and marks a bare LF, so that a wrong line end shows up in a
  // comparison: "a\r\nb\n" becomes "a\nb<LF without CR>". A CR with no LF after it is kept.
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
    if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) {
      text += "<LF without CR>";
      continue;
    }
    text += out[i];
  }
  return text;
}

}  // namespace testing_support
