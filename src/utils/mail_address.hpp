// Recognises one Internet mail address written as in a message header
// (RFC 5322 section 3.4 "mailbox"): a bare addr-spec ("jo@example.com") or a
// display name followed by the addr-spec in angle brackets
// ("Jo Smith <jo@example.com>"), with comments, quoted strings, domain
// literals and folding white space wherever the grammar allows them, and
// nothing after the address.
//
// What is accepted beyond the current grammar, and what is refused:
//  - the obsolete structural forms that RFC 5322 section 4 requires readers
//    to accept: dots and comments/white space between the words of a local
//    part or the atoms of a domain ("jo . smith@example . com"), quoted words
//    in a dotted local part, "." in a display name ("J. Smith <jo@x>"), a
//    source route before the address ("<@relay,@other:jo@x>") and folding
//    white space that starts with a line break (obs-FWS, as corrected by
//    erratum 1908);
//  - UTF-8 text (RFC 6532) in atoms, quoted strings, comments and domain
//    literals; the whole input must be valid UTF-8;
//  - refused: the obsolete control characters (obs-NO-WS-CTL, NUL, a quoted
//    CR or LF), a group ("team: a@x, b@y;"), a list of several addresses, and
//    any CR or LF that is not a CRLF followed by a space or tab.
//
// The scan is linear and never recurses: nested comments are followed by a
// depth counter.
#pragma once

#include <string_view>

namespace morva::utils {

bool IsSingleMailAddress(std::string_view text);

}  // namespace morva::utils
