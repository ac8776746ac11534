/*
 * Finds test data in the source and build trees, reads whole files, and runs the reference
 * tokenizer as a Node child process whose standard output is parsed as JSON. run_reference builds
 * one shell command: it sets the module directory in the environment, single-quotes every path,
 * and places the mode's first word before the file arguments and the rest of the mode after them.
 * A child that cannot be started, or that exits with a non-zero status, throws instead of yielding
 * partial output.
 */
#include "reference_runner.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmira::tok::testing {

std::filesystem::path data_dir() { return std::filesystem::path(VELMIRA_BINARY_DIR) / "tests" / "tokenizer"; }

std::filesystem::path corpus_path() {
  return std::filesystem::path(VELMIRA_SOURCE_DIR) / "tests" / "tokenizer" / "data" / "corpus.json";
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened throws instead of returning an empty string, so a missing corpus
  // stops the run.
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

nlohmann::json load_corpus() { return nlohmann::json::parse(read_file(corpus_path())); }

namespace {

// Single-quotes s for the shell; each embedded quote becomes '\'' (close, escaped quote, reopen),
// e.g. it's gives 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

nlohmann::json run_reference(const std::filesystem::path& tokenizer_file, const std::string& mode,
                             const std::filesystem::path& corpus) {
  const auto script = std::filesystem::path(VELMIRA_SOURCE_DIR) / "tests" / "tokenizer" / "reference" / "run_reference.js";
  const auto modules = data_dir() / "reference" / "node_modules";
  std::string cmd = "VELMIRA_REFERENCE_MODULES=" + quoted(modules.string()) + " node " + quoted(script.string());
  // The mode's first word is a flag placed before the file arguments and anything after its first
  // space goes after them, e.g. "--bench 5" gives ... --bench 'tok' 'corpus' 5; the mode words
  // themselves are not quoted.
  if (!mode.empty()) {
    const size_t space = mode.find(' ');
    cmd += " " + mode.substr(0, space);
    cmd += " " + quoted(tokenizer_file.string()) + " " + quoted(corpus.string());
    if (space != std::string::npos) cmd += " " + mode.substr(space + 1);
  } else {
    cmd += " " + quoted(tokenizer_file.string()) + " " + quoted(corpus.string());
  }
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot start node");
  std::string out;
  char buf[65536];
  // Collects the child's entire stdout in 64 KiB chunks until fread returns 0 at end of stream.
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = pclose(pipe);
  // Any non-zero wait status throws with the command text, so JSON is only parsed after a clean
  // exit.
  if (status != 0) throw std::runtime_error("reference run failed: " + cmd);
  return nlohmann::json::parse(out);
}

}  // namespace velmira::tok::testing
