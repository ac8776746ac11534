#include "tokenizer/tokenizer.hpp"

namespace velmira::tok {

struct TokenizerImpl {};

Tokenizer::Tokenizer(std::unique_ptr<TokenizerImpl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::from_json(std::string_view) { return Result<Tokenizer>::failure("tokenizer library not built yet"); }
Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path&) { return Result<Tokenizer>::failure("tokenizer library not built yet"); }
Result<Encoding> Tokenizer::encode(std::string_view, bool) const { return Result<Encoding>::failure("not built"); }
Result<std::string> Tokenizer::decode(const std::vector<uint32_t>&, bool) const { return Result<std::string>::failure("not built"); }
std::optional<uint32_t> Tokenizer::token_to_id(std::string_view) const { return std::nullopt; }
std::optional<std::string> Tokenizer::id_to_token(uint32_t) const { return std::nullopt; }
size_t Tokenizer::vocab_size() const { return 0; }

}  // namespace velmira::tok
