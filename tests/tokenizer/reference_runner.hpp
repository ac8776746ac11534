#pragma once
// Runs the reference tokenizer (the Node binding installed in the build
// tree) over a corpus and returns its output as JSON.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace velmira::tok::testing {

std::filesystem::path data_dir();                  // generated test data in the build tree
std::filesystem::path corpus_path();               // the tricky-line corpus in the source tree
nlohmann::json load_corpus();
// Runs the reference script over a corpus file (the tricky-line corpus by
// default); mode is "" (results), "--plain" (results without special
// tokens only) or "--bench N".
nlohmann::json run_reference(const std::filesystem::path& tokenizer_file, const std::string& mode = "",
                             const std::filesystem::path& corpus = corpus_path());
std::string read_file(const std::filesystem::path& p);

}  // namespace velmira::tok::testing
