// Tokens and single values of the configuration text.
#include <vekcsock/config.h>
#include <vekcsock/slab.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "config_internal.h"
#include "internal.h"

namespace vekcsock::config {

namespace {

// Only switches token logging on and off, so relaxed ordering is enough.
std::atomic<bool> g_debug_tokens{false};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }
// These characters end an unquoted word. For example, "a=b" lexes as a word, an equals sign and a
// word.
bool ends_atom(char c) {
    return is_blank(c) || is_control(static_cast<unsigned char>(c)) || c == '"' || c == '#' ||
           c == '{' || c == '}' || c == '=' || c == ';';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// An Error token carries a CONFIG_ code and the line where the error was found. Its text stays
// empty.
Token error_token(int code, int line) {
    Token t;
    t.type = Token::Error;
    t.code = code;
    t.line = line;
    return t;
}

// Parses an optional leading minus and then decimal digits, or hex digits after 0x, into an
// unsigned magnitude; callers check the range. Returns false when there are no digits, a digit is
// bad, or the value overflows 64 bits. Examples: "-0x10" gives neg true and mag 16, while "0x",
// "-", "" and "+5" all fail.
bool parse_number(std::string_view s, bool &neg, uint64_t &mag) {
    size_t i = 0;
    neg = !s.empty() && s[0] == '-';
    if (neg)
        i = 1;
    unsigned base = 10;
    // The hex prefix needs at least two characters, so "0" alone is decimal zero.
    if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= s.size())
        return false;
    mag = 0;
    for (; i < s.size(); ++i) {
        int d = base == 16 ? hex_digit(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
        if (d < 0)
            return false;
        // Overflow is detected rather than wrapped. Example: the decimal text of 2^64 fails
        // instead of becoming 0.
        if (__builtin_mul_overflow(mag, base, &mag) ||
            __builtin_add_overflow(mag, static_cast<uint64_t>(d), &mag))
            return false;
    }
    return true;
}

const char *token_name(const Token &t) {
    switch (t.type) {
    case Token::End: return "end";
    case Token::LBrace: return "{";
    case Token::RBrace: return "}";
    case Token::Equals: return "=";
    case Token::Semi: return ";";
    case Token::Atom: return "word";
    case Token::String: return "text";
    case Token::Error: return "error";
    }
    return "?";
}

} // namespace

bool debug_tokens() { return g_debug_tokens.load(std::memory_order_relaxed); }

// Skips blanks and comments that run from '#' to the end of the line, counting newlines in line_.
// The comment loop stops at the newline without consuming it, so the next pass counts that
// newline.
void Lexer::skip_blanks() {
    while (p_ < end_) {
        char c = *p_;
        if (c == '\n') {
            ++line_;
            ++p_;
        } else if (is_blank(c)) {
            ++p_;
        } else if (c == '#') {
            while (p_ < end_ && *p_ != '\n')
                ++p_;
        } else {
            break;
        }
    }
}

// Consumes any leading blanks and comments as a side effect.
bool Lexer::at_end() {
    skip_blanks();
    return p_ == end_;
}

// Called with p_ on the opening quote; escapes are decoded into t.text. A successful token records
// the line where the string began, while an error records the line where it was found. A raw NUL
// byte, an unknown escape or a bad hex digit is CONFIG_SYNTAX, and input ending before the closing
// quote is CONFIG_EOF.
Token Lexer::string_token() {
    Token t;
    t.type = Token::String;
    t.line = line_;
    ++p_; // opening quote
    while (true) {
        if (p_ == end_)
            return error_token(CONFIG_EOF, line_);
        char c = *p_++;
        if (c == '"')
            return t;
        if (c == '\0')
            return error_token(CONFIG_SYNTAX, line_);
        // Raw newlines are allowed inside a string and still advance the line count.
        if (c == '\n')
            ++line_;
        if (c != '\\') {
            t.text += c;
            continue;
        }
        if (p_ == end_)
            return error_token(CONFIG_EOF, line_);
        char e = *p_++;
        switch (e) {
        case '"': t.text += '"'; break;
        case '\\': t.text += '\\'; break;
        case 'n': t.text += '\n'; break;
        case 'r': t.text += '\r'; break;
        case 't': t.text += '\t'; break;
        // \x takes exactly two hex digits. \x00 is refused because stored texts are C strings, and
        // a NUL would cut them short.
        case 'x': {
            if (end_ - p_ < 2)
                return error_token(CONFIG_EOF, line_);
            int hi = hex_digit(p_[0]);
            int lo = hex_digit(p_[1]);
            if (hi < 0 || lo < 0)
                return error_token(CONFIG_SYNTAX, line_);
            p_ += 2;
            if (hi == 0 && lo == 0)
                return error_token(CONFIG_ILLEGAL, line_);
            t.text += static_cast<char>(hi * 16 + lo);
            break;
        }
        default: return error_token(CONFIG_SYNTAX, line_);
        }
    }
}

// Returns one token per call. Punctuation tokens are one character long, '"' starts a string, and
// any other byte begins a word that runs to the next ends_atom character. A control byte gives a
// syntax error without being consumed, so calling again returns the same error. At end of input,
// every call returns End.
Token Lexer::next() {
    skip_blanks();
    Token t;
    t.line = line_;
    if (p_ == end_) {
        t.type = Token::End;
    } else {
        char c = *p_;
        switch (c) {
        case '{': t.type = Token::LBrace, ++p_; break;
        case '}': t.type = Token::RBrace, ++p_; break;
        case '=': t.type = Token::Equals, ++p_; break;
        case ';': t.type = Token::Semi, ++p_; break;
        case '"': t = string_token(); break;
        default:
            if (is_control(static_cast<unsigned char>(c))) {
                t = error_token(CONFIG_SYNTAX, line_);
                break;
            }
            t.type = Token::Atom;
            {
                const char *start = p_;
                while (p_ < end_ && !ends_atom(*p_))
                    ++p_;
                t.text.assign(start, p_);
            }
        }
    }
    if (debug_tokens()) {
        // Texts by length only: they may be secrets.
        if (t.type == Token::Atom)
            logf("config", "%s:%d: token word of %zu bytes", origin_, t.line, t.text.size());
        else if (t.type == Token::String)
            logf("config", "%s:%d: token text of %zu bytes", origin_, t.line, t.text.size());
        else if (t.type == Token::Error)
            logf("config", "%s:%d: token error %d", origin_, t.line, t.code);
        else
            logf("config", "%s:%d: token %s", origin_, t.line, token_name(t));
    }
    return t;
}

// Writes text as a double-quoted string in the escapes string_token reads. Quotes, backslashes,
// \n, \r and \t get escapes, valid UTF-8 sequences are copied unchanged, and other high bytes and
// control bytes become \xHH. Example: byte 0x01 becomes \x01.
void quote(Text &out, std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    out += '"';
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c >= 0x80) {
                // A nonzero length from utf8_sequence means that many bytes are copied unchanged.
                // Zero falls through and only this one byte is hex-escaped.
                size_t n = utf8_sequence(p, end);
                if (n) {
                    out.append(reinterpret_cast<const char *>(p), n);
                    p += n;
                    continue;
                }
            }
            if (c >= 0x80 || is_control(c)) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
        ++p;
    }
    out += '"';
}

// Formats a member in a syntax parse_value accepts. Bool becomes yes or no, Int is sign-extended,
// U16 and Uint are unsigned decimal, and texts are quoted with null shown as "". Time goes through
// time_value, which may return the wider value kept beside the record rather than the member's
// clamped bits. Other kinds write nothing.
void render_value(Text &out, const config_memberdef *m, const void *rec) {
    Kind k = kind_of(m);
    switch (k) {
    case Kind::Bool: out += load_bits(rec, m) ? "yes" : "no"; break;
    case Kind::Int: out += std::to_string(load_signed(rec, m)); break;
    case Kind::Time: out += std::to_string(time_value(rec, m)); break;
    case Kind::U16:
    case Kind::Uint: out += std::to_string(load_bits(rec, m)); break;
    case Kind::Text:
    case Kind::Secret: {
        const char *text = get_text(rec, m);
        quote(out, text ? text : "");
        break;
    }
    default: break;
    }
}

// The new text is copied into a NUL-terminated slab buffer before the record is touched, so an
// allocation failure leaves the old value in place. The old text is wiped first when the member is
// a Secret, then freed and replaced.
int set_text(void *rec, const config_memberdef *m, std::string_view text) {
    char *copy = static_cast<char *>(slab_dmalloc(text.size() + 1, kTag, __LINE__));
    if (!copy)
        return CONFIG_NOMEM;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    char *old = get_text(rec, m);
    // explicit_bzero is not removed by the optimiser, unlike a plain memset before a free.
    if (old && kind_of(m) == Kind::Secret)
        explicit_bzero(old, std::strlen(old));
    slab_cbcontext_free(old);
    set_ptr(field(rec, m), copy);
    return 0;
}

// Stores one token into a member and returns 0 or a CONFIG_ code. Text kinds accept a word or a
// quoted string, while numeric kinds accept only a word. Every failure returns before the member
// is written.
int parse_value(const config_memberdef *m, const Token &t, void *rec) {
    Kind k = kind_of(m);
    if (t.type != Token::Atom && t.type != Token::String)
        return CONFIG_SYNTAX;
    if (is_text(k))
        return set_text(rec, m, t.text);
    if (!is_value(k) || t.type != Token::Atom)
        return CONFIG_ILLEGAL;
    if (k == Kind::Bool) {
        // Only the exact words yes, 1, no and 0 are accepted, and case matters.
        if (t.text == "yes" || t.text == "1")
            store_bits(rec, m, 1);
        else if (t.text == "no" || t.text == "0")
            store_bits(rec, m, 0);
        else
            return CONFIG_ILLEGAL;
        return 0;
    }
    bool neg;
    uint64_t mag;
    if (!parse_number(t.text, neg, mag))
        return CONFIG_ILLEGAL;
    if (k == Kind::Time) {
        // Any 64-bit time loads; a narrower member holds the nearest value.
        if (neg ? mag > (UINT64_C(1) << 63) : mag >= (UINT64_C(1) << 63))
            return CONFIG_ILLEGAL;
        set_time(rec, m, static_cast<int64_t>(neg ? ~mag + 1 : mag));
        return 0;
    }
    // For signed kinds the limit is 2^(bits-1). Example: a 2-byte Int accepts -32768 through
    // 32767, because magnitude 32768 equals the limit and is allowed only when negative.
    unsigned bits = static_cast<unsigned>(m->size) * 8;
    if (is_signed(k)) {
        uint64_t limit = UINT64_C(1) << (bits - 1);
        if (neg ? mag > limit : mag >= limit)
            return CONFIG_ILLEGAL;
        store_bits(rec, m, neg ? ~mag + 1 : mag);
    } else {
        // "-0" is accepted as zero, and any other negative is refused. The bits < 64 test keeps
        // the shift below 64, so a 1-byte Uint accepts up to 255 and an 8-byte one accepts any
        // magnitude.
        if (neg && mag != 0)
            return CONFIG_ILLEGAL;
        if (bits < 64 && mag >= (UINT64_C(1) << bits))
            return CONFIG_ILLEGAL;
        store_bits(rec, m, mag);
    }
    return 0;
}

} // namespace vekcsock::config

using namespace vekcsock::config;

// Owns a copy of the text and a lexer over that copy. text is declared before lexer, so it is
// built before the lexer that reads it. The destructor wipes the copy because it may hold secrets.
struct parsefile {
    Text text;
    Lexer lexer;
    explicit parsefile(std::string_view t) : text(t), lexer(text, "(text)") {}
    ~parsefile() { wipe(text); }
};

extern "C" {

// Returns -1 for a bad argument, a non-value kind or an allocation failure, and -2 when buf cannot
// hold the text plus its NUL; in that case buf is emptied if size is nonzero. Otherwise it returns
// 0. Example: "yes" needs size 4. The temporary is wiped because it may hold a secret.
int config_getvalue(const config_memberdef *m, const void *rec, char *buf, size_t size) {
    if (!m || !rec || !buf || !is_value(kind_of(m)))
        return -1;
    Text s;
    try {
        render_value(s, m, rec);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    int rc = 0;
    if (s.size() + 1 > size) {
        if (size)
            buf[0] = '\0';
        rc = -2;
    } else {
        std::memcpy(buf, s.c_str(), s.size() + 1);
    }
    wipe(s);
    return rc;
}

// text need not be NUL-terminated because length is given. The parsefile is placed in slab memory
// with placement new, and the raw memory is freed if construction throws. Release it with
// close_parsefile.
struct parsefile *open_parsemem(const char *text, size_t length) {
    if (!text)
        return nullptr;
    void *mem = slab_dmalloc(sizeof(parsefile), kTag, __LINE__);
    if (!mem)
        return nullptr;
    try {
        return new (mem) parsefile(std::string_view(text, length));
    } catch (const std::bad_alloc &) {
        slab_cbcontext_free(mem);
        return nullptr;
    }
}

// Hands pf to slab_delete, the counterpart of the slab allocation and placement new in
// open_parsemem.
void close_parsefile(struct parsefile *pf) { vekcsock::slab_delete(pf); }

// Reads exactly one value token, which must be followed by the end of input. Examples: "42"
// parses, "42 43" gives CONFIG_SYNTAX, and empty input gives CONFIG_EOF. Lexer errors pass their
// own code through. The lexer keeps its position, so a second call on the same parsefile after a
// success sees End and returns CONFIG_EOF.
int config_parse_type(struct parsefile *pf, const config_memberdef *m, void *rec) {
    if (!pf || !m || !rec)
        return -1;
    try {
        if (!is_value(kind_of(m)))
            return CONFIG_ILLEGAL;
        Token t = pf->lexer.next();
        if (t.type == Token::End)
            return CONFIG_EOF;
        if (t.type == Token::Error)
            return t.code;
        Token after = pf->lexer.next();
        int rc = after.type == Token::End
                     ? parse_value(m, t, rec)
                     : (after.type == Token::Error ? after.code : CONFIG_SYNTAX);
        return rc;
    } catch (const std::bad_alloc &) {
        return CONFIG_NOMEM;
    }
}

// Any nonzero value turns on token logging for every lexer.
void parse_setdebug(int on) { g_debug_tokens.store(on != 0, std::memory_order_relaxed); }

} // extern "C"
