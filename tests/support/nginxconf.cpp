/*
 * Splits nginx configuration text into words with a character-by-character state machine and walks
 * the blocks by recursion. Block asks Next for one statement at a time and appends its entry
 * before descending, so a block's own entry precedes those of its contents. A block whose name
 * ends in _by_lua_block goes to LuaBody instead, which lists the names used in the code. They
 * share the one position pos_, so each must leave it just past what it consumed. The first error
 * ends the whole read, and the caller gets nullopt rather than the entries found so far.
 */
#include "support/nginxconf.h"

#include <fmt/format.h>

#include <cctype>
#include <set>

namespace testsupport {

namespace {

// Holds a view of the text, not a copy, so the text must outlive the reader; the entries own their
// strings. An object serves for one Read, because pos_ is never set back.
class ConfReader {
 public:
  explicit ConfReader(std::string_view text) : t_(text) {}

  // The directives of the whole file; nullopt and `error` when nginx would
  // refuse its syntax.
  std::optional<std::vector<ConfEntry>> Read(std::string& error) {
    std::vector<ConfEntry> out;
    std::vector<std::string> blocks;
    if (!Block(blocks, false, out, error)) return std::nullopt;
    return out;
  }

 private:
  enum class Token { kDirective, kBlockStart, kBlockEnd, kEnd, kError };

  static bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  static std::string Where(const std::vector<std::string>& blocks, std::string_view name) {
    std::string out;
    for (const auto& b : blocks) out += b + ">";
    return out + std::string(name);
  }

  static std::string Unescape(std::string_view word) {
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (word[i] == '\\' && i + 1 < word.size()) {
        const char n = word[i + 1];
        if (n == '"' || n == '\'' || n == '\\') {
          continue;
        }
        if (n == 't' || n == 'r' || n == 'n') {
          out.push_back(n == 't' ? '\t' : n == 'r' ? '\r' : '\n');
          ++i;
          continue;
        }
      }
      // A backslash before any other character stays in the word, so "\." in a regular expression
      // remains two characters.
      out.push_back(word[i]);
    }
    return out;
  }

  // Puts the words before the next ";" or "{" into args. kDirective and kBlockStart are returned
  // only with at least one word there, which is what lets Block use args[0] unchecked.
  Token Next(std::vector<std::string>& args) {
    args.clear();
    bool need_space = false, last_space = true, comment = false, quoted = false;
    bool s_quoted = false, d_quoted = false, variable = false;
    std::size_t start = pos_;
    while (true) {
      // The text may end only between statements; a finished or half-read word still waiting for
      // its ";" is an error. A last comment without a newline passes, since last_space is still
      // true then.
      if (pos_ >= t_.size()) return !args.empty() || !last_space ? Token::kError : Token::kEnd;
      const char ch = t_[pos_++];
      if (ch == '\n') comment = false;
      if (comment) continue;
      // The character after a backslash is passed over whatever it is, so an escaped quote, blank
      // or ";" does not end the word.
      if (quoted) {
        quoted = false;
        continue;
      }
      if (need_space) {
        if (Blank(ch)) {
          last_space = true;
          need_space = false;
          continue;
        }
        if (ch == ';') return Token::kDirective;
        if (ch == '{') return Token::kBlockStart;
        // A ")" may follow a closing quote directly and starts a word of its own: `if ($a = "b")
        // {` gives if, ($a, =, b and ).
        if (ch != ')') return Token::kError;
        last_space = true;
        need_space = false;
      }
      if (last_space) {
        start = pos_ - 1;
        if (Blank(ch)) continue;
        switch (ch) {
          case ';':
          case '{':
            if (args.empty()) return Token::kError;
            return ch == '{' ? Token::kBlockStart : Token::kDirective;
          case '}':
            return args.empty() ? Token::kBlockEnd : Token::kError;
          case '#':
            comment = true;
            continue;
          case '\\':
            quoted = true;
            last_space = false;
            continue;
          case '"':
            // The word begins behind the quote, so quotes never reach the argument, and "" still
            // counts as an empty one.
            ++start;
            d_quoted = true;
            last_space = false;
            continue;
          case '\'':
            ++start;
            s_quoted = true;
            last_space = false;
            continue;
          case '$':
            variable = true;
            last_space = false;
            continue;
          default:
            last_space = false;
        }
        continue;
      }
      // After "$" the brace belongs to the variable, so "${host}" stays inside its word and opens
      // no block.
      if (ch == '{' && variable) continue;
      variable = false;
      if (ch == '\\') {
        quoted = true;
        continue;
      }
      if (ch == '$') {
        variable = true;
        continue;
      }
      bool found = false;
      if (d_quoted) {
        if (ch == '"') d_quoted = false, need_space = true, found = true;
      } else if (s_quoted) {
        if (ch == '\'') s_quoted = false, need_space = true, found = true;
      } else if (Blank(ch) || ch == ';' || ch == '{') {
        last_space = true;
        found = true;
      }
      if (found) {
        // pos_ is already past the character that ended the word, hence the 1 taken off. In "gzip
        // on;" the second word has start 5 and pos_ 8, so its length is 8 - 1 - 5 = 2.
        args.push_back(Unescape(t_.substr(start, pos_ - 1 - start)));
        if (ch == ';') return Token::kDirective;
        if (ch == '{') return Token::kBlockStart;
      }
    }
  }

  static const std::set<std::string>& LuaKeywords() {
    static const std::set<std::string> words = {
        "and",      "break",  "do",   "else", "elseif", "end",  "false", "for",
        "function", "goto",   "if",   "in",   "local",  "nil",  "not",   "or",
        "repeat",   "return", "then", "true", "until",  "while"};
    return words;
  }

  // A Lua long bracket "[[", "[=[", ... at pos_; its level, or -1.
  int LongBracket() const {
    if (pos_ >= t_.size() || t_[pos_] != '[') return -1;
    std::size_t i = pos_ + 1;
    int level = 0;
    while (i < t_.size() && t_[i] == '=') ++i, ++level;
    return i < t_.size() && t_[i] == '[' ? level : -1;
  }

  // Expects pos_ on the first "[" and accepts only a closing bracket of the same level: "[=[ a ]]
  // b ]=]" ends at the "]=]". Without one pos_ stays put and LuaBody reports the error.
  bool SkipLongBracket(int level) {
    const std::string close = "]" + std::string(static_cast<std::size_t>(level), '=') + "]";
    const auto end = t_.find(close, pos_ + 2 + static_cast<std::size_t>(level));
    if (end == std::string_view::npos) return false;
    pos_ = end + close.size();
    return true;
  }

  // The body of a Lua block after its "{": the names it uses, up to the
  // brace that closes it.
  bool LuaBody(const std::string& where, std::vector<ConfEntry>& out, std::string& error) {
    int depth = 1;
    while (pos_ < t_.size()) {
      const char c = t_[pos_];
      // Comments, long brackets and quoted strings are consumed whole before braces and names are
      // looked at, so a "}" inside them cannot close the block.
      if (c == '-' && t_.substr(pos_, 2) == "--") {
        pos_ += 2;
        if (const int level = LongBracket(); level >= 0) {
          if (!SkipLongBracket(level)) break;
        } else {
          while (pos_ < t_.size() && t_[pos_] != '\n') ++pos_;
        }
        continue;
      }
      if (const int level = LongBracket(); level >= 0) {
        if (!SkipLongBracket(level)) break;
        continue;
      }
      if (c == '"' || c == '\'') {
        ++pos_;
        while (pos_ < t_.size() && t_[pos_] != c) {
          if (t_[pos_] == '\\') ++pos_;
          ++pos_;
        }
        if (pos_ >= t_.size()) break;
        ++pos_;
        continue;
      }
      if (c == '{') ++depth;
      if (c == '}' && --depth == 0) {
        ++pos_;
        return true;
      }
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        const std::size_t start = pos_;
        while (pos_ < t_.size() &&
               (std::isalnum(static_cast<unsigned char>(t_[pos_])) || t_[pos_] == '_')) {
          ++pos_;
        }
        // Fields count as names too, and repeats are kept: "ngx.say" gives lua:ngx and lua:say.
        const std::string name(t_.substr(start, pos_ - start));
        if (LuaKeywords().count(name) == 0)
          out.push_back({where + ">lua:" + name, {"lua:" + name}});
        continue;
      }
      // Numbers are consumed with their letters, or "0xff" would yield the name xff.
      if (std::isdigit(static_cast<unsigned char>(c))) {
        while (pos_ < t_.size() &&
               (std::isalnum(static_cast<unsigned char>(t_[pos_])) || t_[pos_] == '.')) {
          ++pos_;
        }
        continue;
      }
      ++pos_;
    }
    error = "unexpected end of file in a Lua block";
    return false;
  }

  // Reads one level up to its proper end: the "}" when inside is true, the end of the text when it
  // is false. Meeting the other one is the error.
  bool Block(std::vector<std::string>& blocks, bool inside, std::vector<ConfEntry>& out,
             std::string& error) {
    std::vector<std::string> args;
    while (true) {
      switch (Next(args)) {
        case Token::kError:
          error = fmt::format("syntax error near byte {}", pos_);
          return false;
        case Token::kEnd:
          if (inside) error = "unexpected end of file, expecting \"}\"";
          return !inside;
        case Token::kBlockEnd:
          if (!inside) error = "unexpected \"}\"";
          return inside;
        case Token::kDirective:
          out.push_back({Where(blocks, args[0]), args});
          break;
        case Token::kBlockStart: {
          out.push_back({Where(blocks, args[0]), args});
          // The Lua block is not pushed onto blocks, because LuaBody gets the full path and
          // consumes the closing brace itself.
          if (args[0].ends_with("_by_lua_block")) {
            if (!LuaBody(Where(blocks, args[0]), out, error)) return false;
            break;
          }
          blocks.push_back(args[0]);
          if (!Block(blocks, true, out, error)) return false;
          blocks.pop_back();
          break;
        }
      }
    }
  }

  std::string_view t_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::vector<ConfEntry>> ReadNginxConf(std::string_view text, std::string& error) {
  return ConfReader(text).Read(error);
}

}  // namespace testsupport
