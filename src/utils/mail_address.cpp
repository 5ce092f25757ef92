// A single mail address: the input is cut into tokens (atoms, quoted
// strings, domain literals, special characters) with comments and folding
// white space dropped between them, then the token list is matched against
// the mailbox grammar. Since the obsolete forms allow comments and white
// space around every "." of a local part or domain, where they stand never
// changes whether the address is valid: only their own form is checked.
#include "utils/mail_address.hpp"

#include <utf8proc.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace morva::utils {
namespace {

bool isWsp(unsigned char c) { return c == ' ' || c == '\t'; }
// UTF-8 bytes count as text everywhere the grammar has visible characters.
bool isUtf8(unsigned char c) { return c >= 0x80; }
bool isVchar(unsigned char c) { return (c >= 33 && c <= 126) || isUtf8(c); }
bool isAtext(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr) || isUtf8(c);
}
bool isCtext(unsigned char c) { return (c >= 33 && c <= 39) || (c >= 42 && c <= 91) || (c >= 93 && c <= 126) || isUtf8(c); }
bool isQtext(unsigned char c) { return c == 33 || (c >= 35 && c <= 91) || (c >= 93 && c <= 126) || isUtf8(c); }
bool isDtext(unsigned char c) { return (c >= 33 && c <= 90) || (c >= 94 && c <= 126) || isUtf8(c); }

bool validUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

enum class Kind { Atom, Quoted, Literal, Special };

struct Token {
  Kind kind;
  char special = 0;  // for Kind::Special
};

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // The tokens, or false when some character stands where none may.
  bool Run(std::vector<Token>& out) {
    while (true) {
      if (!skipCfws()) return false;
      if (i_ >= s_.size()) return true;
      const auto c = at(i_);
      if (isAtext(c)) {
        while (i_ < s_.size() && isAtext(at(i_))) ++i_;
        out.push_back({Kind::Atom});
      } else if (c == '"') {
        if (!enclosed('"', '"', isQtext, false)) return false;
        out.push_back({Kind::Quoted});
      } else if (c == '[') {
        if (!enclosed('[', ']', isDtext, false)) return false;
        out.push_back({Kind::Literal});
      } else if (std::strchr("<>@.,:;", c) != nullptr) {
        ++i_;
        out.push_back({Kind::Special, static_cast<char>(c)});
      } else {
        return false;
      }
    }
  }

 private:
  unsigned char at(std::size_t i) const { return static_cast<unsigned char>(s_[i]); }

  // Length of the folding white space piece at i_ (a space or tab, or CRLF
  // and a space or tab); 0 when none; -1 for a CR or LF that is not part of
  // one.
  int fold() const {
    const auto c = at(i_);
    if (isWsp(c)) return 1;
    if (c == '\r' && i_ + 2 < s_.size() && s_[i_ + 1] == '\n' && isWsp(at(i_ + 2))) return 3;
    if (c == '\r' || c == '\n') return -1;
    return 0;
  }

  // A backslash and the character it quotes (obs-qp, which quotes control
  // characters, is refused).
  bool quotedPair() {
    if (i_ + 1 >= s_.size()) return false;
    const auto c = at(i_ + 1);
    if (!isVchar(c) && !isWsp(c)) return false;
    i_ += 2;
    return true;
  }

  bool skipCfws() {
    while (i_ < s_.size()) {
      const int f = fold();
      if (f < 0) return false;
      if (f > 0) {
        i_ += static_cast<std::size_t>(f);
      } else if (s_[i_] == '(') {
        if (!enclosed('(', ')', isCtext, true)) return false;
      } else {
        break;
      }
    }
    return true;
  }

  // A comment, quoted string or domain literal from its opening character
  // to its closing one: text of class `text`, quoted pairs and folding white
  // space. Comments nest; the depth is counted rather than recursed into.
  bool enclosed(char open, char close, bool (*text)(unsigned char), bool nests) {
    ++i_;
    std::size_t depth = 1;
    while (true) {
      if (i_ >= s_.size()) return false;
      const int f = fold();
      const auto c = at(i_);
      if (f < 0) return false;
      if (f > 0) {
        i_ += static_cast<std::size_t>(f);
      } else if (c == static_cast<unsigned char>(close)) {
        ++i_;
        if (--depth == 0) return true;
      } else if (nests && c == static_cast<unsigned char>(open)) {
        ++depth;
        ++i_;
      } else if (c == '\\') {
        if (!quotedPair()) return false;
      } else if (text(c)) {
        ++i_;
      } else {
        return false;
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

class Parser {
 public:
  explicit Parser(const std::vector<Token>& t) : t_(t) {}

  bool Mailbox() {
    bool angled = false;
    for (const Token& tok : t_) angled = angled || (tok.kind == Kind::Special && tok.special == '<');
    if (!angled) return addrSpec() && p_ == t_.size();
    // The display name, when there is one: a word, then words and dots.
    if (word()) {
      while (word() || special('.')) {
      }
    }
    if (!special('<')) return false;
    if (isSpecial('@') || isSpecial(',')) {
      if (!route()) return false;
    }
    return addrSpec() && special('>') && p_ == t_.size();
  }

 private:
  bool isSpecial(char c) const { return p_ < t_.size() && t_[p_].kind == Kind::Special && t_[p_].special == c; }
  bool special(char c) {
    if (!isSpecial(c)) return false;
    ++p_;
    return true;
  }
  bool kind(Kind k) {
    if (p_ >= t_.size() || t_[p_].kind != k) return false;
    ++p_;
    return true;
  }
  bool word() { return kind(Kind::Atom) || kind(Kind::Quoted); }

  // Words (a local part) or atoms (a domain) joined by dots.
  bool dotted(bool atomsOnly) {
    const auto piece = [&] { return atomsOnly ? kind(Kind::Atom) : word(); };
    if (!piece()) return false;
    while (special('.')) {
      if (!piece()) return false;
    }
    return true;
  }

  bool domain() { return kind(Kind::Literal) || dotted(true); }
  bool addrSpec() { return dotted(false) && special('@') && domain(); }

  // A source route: "@" domain, further domains after commas (empty list
  // members allowed), then ":".
  bool route() {
    while (special(',')) {
    }
    if (!special('@') || !domain()) return false;
    while (special(',')) {
      if (special('@') && !domain()) return false;
    }
    return special(':');
  }

  const std::vector<Token>& t_;
  std::size_t p_ = 0;
};

}  // namespace

bool IsSingleMailAddress(std::string_view text) {
  if (text.empty() || !validUtf8(text)) return false;
  std::vector<Token> tokens;
  if (!Lexer(text).Run(tokens)) return false;
  return Parser(tokens).Mailbox();
}

}  // namespace morva::utils
