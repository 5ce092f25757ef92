/*
 * Checks IsSingleMailAddress against a table of mailbox texts. The table runs from plain addr-spec
 * through quoted strings, domain literals, comments and folding white space, and obsolete forms.
 * It then covers name-addr, address lists and groups, which must be refused, and UTF-8 text. A
 * second test checks that 200000 nested comments are accepted when balanced and refused when one
 * parenthesis is missing.
 */
#include <gtest/gtest.h>

#include <string>

#include "utils/mail_address.hpp"

namespace morva::utils {
namespace {

// One table row: the text, whether it must be accepted, and the rule it shows, printed when the
// check fails.
struct Case {
  // A std::string rather than a char pointer, so a row can hold an embedded NUL, as the last row
  // does.
  std::string text;
  bool valid;
  const char* why;
};

// Each row names the rule of the mailbox grammar it exercises.
const Case kCases[] = {
    // addr-spec with dot-atoms
    {"jo@example.com", true, "dot-atom local part and domain"},
    {"JO.Smith@Example.COM", true, "case is not checked"},
    {"!#$%&'*+-/=?^_`{|}~@x", true, "every atext special in a local part"},
    {"a@b", true, "single-atom domain"},
    {"jo.@x", false, "dot-atom cannot end with a dot"},
    {".jo@x", false, "dot-atom cannot start with a dot"},
    {"j..o@x", false, "two dots in a row"},
    {"jo@x.", false, "domain ending with a dot"},
    {"jo@", false, "no domain"},
    {"@x", false, "no local part"},
    {"jo", false, "no at sign"},
    {"jo@x@y", false, "two at signs"},
    {"", false, "empty text"},
    {"   ", false, "white space only"},
    {"jo smith@x", false, "two atoms without a dot in a local part"},
    {"jo@ex ample", false, "two atoms without a dot in a domain"},
    // quoted local parts
    {"\"jo smith\"@x", true, "quoted string with a space"},
    {"\"\"@x", true, "empty quoted string"},
    {"\"a\\\"b\\\\c\"@x", true, "quoted pairs of a quote and a backslash"},
    {"\"a@b\"@x", true, "at sign inside quotes"},
    {"\"jo\"smith@x", false, "quoted string followed by an atom without a dot"},
    {"\"jo@x", false, "unterminated quoted string"},
    {"\"a\\\x01\"@x", false, "obs-qp: a quoted control character"},
    {"\"a\x01\"@x", false, "obs-qtext: a control character"},
    {"\"a\\\"@x", false, "the closing quote is quoted"},
    // domain literals
    {"jo@[192.0.2.1]", true, "address literal"},
    {"jo@[IPv6:2001:db8::1]", true, "IPv6 literal"},
    {"jo@[]", true, "empty domain literal"},
    {"jo@[a\\]b]", true, "obs-dtext: quoted pair in a literal"},
    {"jo@[a[b]", false, "'[' is not dtext"},
    {"jo@[1.2.3.4", false, "unterminated literal"},
    {"jo@[1.2].com", false, "a literal is a whole domain"},
    {"[1.2.3.4]@x", false, "a literal is not a local part"},
    // comments and folding white space
    {"(c)jo@x", true, "comment before"},
    {"jo@x(c)", true, "comment after"},
    {"jo(c)@(d)x", true, "comments around the at sign"},
    {"jo@x (a (nested (deeply)) comment)", true, "nested comments"},
    {"jo@x (a \\) b)", true, "quoted parenthesis in a comment"},
    {"jo@x (unclosed", false, "unterminated comment"},
    {"jo@x )", false, "closing parenthesis without a comment"},
    {"jo@x (a))", false, "one parenthesis too many"},
    {" jo@x ", true, "surrounding white space"},
    {"\tjo@x\t", true, "tabs"},
    {"Jo\r\n Smith <jo@x>", true, "folded display name"},
    {"jo@x\r\n (c)", true, "folding before a comment"},
    {"\"a\r\n b\"@x", true, "folding inside a quoted string"},
    {"jo@x\r\n", false, "CRLF not followed by white space"},
    {"jo@x\r\n \r\n ", true, "obs-FWS: two folds in a row"},
    {"jo@x\r\n\r\n ", false, "a blank line: CRLF followed by CRLF"},
    {"\r\n jo@x", true, "obs-FWS (erratum 1908): starting with a fold"},
    {"jo@x\n ", false, "bare LF"},
    {"jo@x\r ", false, "bare CR"},
    {"jo@x \x7f", false, "DEL"},
    {"jo@x (\x01)", false, "obs-ctext: a control character in a comment"},
    // obsolete structural forms
    {"jo . smith@x", true, "obs-local-part: white space around a dot"},
    {"\"jo\".smith@x", true, "obs-local-part: quoted word and atom"},
    {"jo@ex . ample", true, "obs-domain: white space around a dot"},
    {"jo@ex(c).ample", true, "obs-domain: comment before a dot"},
    {"jo@\"x\".com", false, "a quoted string is not a domain atom"},
    {"J. Smith <jo@x>", true, "obs-phrase: a dot in a display name"},
    {". Smith <jo@x>", false, "obs-phrase starts with a word"},
    {"<@relay:jo@x>", true, "obs-route with one domain"},
    {"<@r1,@r2:jo@x>", true, "obs-route with two domains"},
    {"<,@r1,,@r2:jo@x>", true, "obs-domain-list with empty members"},
    {"<@r1 jo@x>", false, "obs-route without its colon"},
    {"<r1:jo@x>", false, "obs-route without an at sign"},
    // name-addr
    {"Jo Smith <jo@x>", true, "display name of atoms"},
    {"\"Smith, Jo\" <jo@x>", true, "quoted display name"},
    {"<jo@x>", true, "angle-addr without a display name"},
    {"Jo<jo@x>", true, "no white space before the bracket"},
    {"Jo Smith <jo@x> (work)", true, "comment after the angle-addr"},
    {"Jo Smith <jo@x> trailing", false, "text after the angle-addr"},
    {"Jo Smith <jo@x", false, "unclosed angle-addr"},
    {"Jo Smith jo@x>", false, "closing bracket only"},
    {"Jo Smith <>", false, "empty angle-addr"},
    {"Jo <jo@x> <me@y>", false, "two angle-addrs"},
    {"Smith, Jo <jo@x>", false, "comma in an unquoted display name"},
    {"Jo@home <jo@x>", false, "at sign in an unquoted display name"},
    {"<jo@x", false, "no closing bracket"},
    // one address only
    {"jo@x, me@y", false, "a list of addresses"},
    {"team: jo@x, me@y;", false, "a group"},
    {"team:;", false, "an empty group"},
    {"jo@x;", false, "trailing semicolon"},
    {"three plain words", false, "no address at all"},
    // UTF-8 text
    {"\xc3\xa9lodie@exemple.fr", true, "UTF-8 local part"},
    {"\xc3\x89lodie <e@x>", true, "UTF-8 display name"},
    {"jo@\xc3\xa9xample.com", true, "UTF-8 domain"},
    {"\xc3@x", false, "truncated UTF-8"},
    {"\xc0\xaf@x", false, "overlong UTF-8"},
    {"\xed\xa0\x80@x", false, "UTF-8 surrogate"},
    {std::string("jo@x\0", 5), false, "NUL"},
};

TEST(MailAddress, Table) {
  for (const Case& c : kCases) {
    // The text is printed between brackets so that leading or trailing white space shows in a
    // failure.
    EXPECT_EQ(IsSingleMailAddress(c.text), c.valid) << c.why << ": [" << c.text << "]";
  }
}

// Comments nest without recursion: very deep nesting neither overflows the
// stack nor changes the outcome.
TEST(MailAddress, DeepComments) {
  const std::size_t depth = 200000;
  // 200000 opening then 200000 closing parentheses, forming one balanced comment after a valid
  // address.
  const std::string nested = std::string(depth, '(') + std::string(depth, ')');
  EXPECT_TRUE(IsSingleMailAddress("jo@x " + nested));
  // Dropping the first '(' leaves one ')' too many, which must be refused at the same depth.
  EXPECT_FALSE(IsSingleMailAddress("jo@x " + nested.substr(1)));
}

}  // namespace
}  // namespace morva::utils
