/*
 * Turns the cluster's Message variants into bytes and back, and builds and parses the bus subjects
 * they travel on. Encoder writes a kind byte and then each field big-endian through Writer,
 * reserving space from the size helpers. decode reads the kind byte and then the same fields in
 * the same order through Reader, and requires the read position to land exactly on the last byte.
 * Reader's take is the one bounds check, so short or overlong input throws through malformed.
 * Subjects put identities in lowercase hex, node ids in 16 hex digits and request ids in decimal.
 */
#include "cluster/bus_messages.hpp"

#include <type_traits>

#include "core/exceptions.hpp"

namespace Quorvane {
namespace cluster {

namespace {

// Each kind's value is the first byte of its message, and decode treats any other value as
// malformed, so all nodes must agree on this numbering.
enum Kind : uint8_t {
    KIND_DELIVER = 1,
    KIND_REQUEST = 2,
    KIND_REPLY = 3,
    KIND_BROADCAST = 4,
    KIND_PRESENCE = 5,
    KIND_HEARTBEAT = 6,
    KIND_LEAVE = 7,
    KIND_SYNC_REQUEST = 8,
    KIND_SNAPSHOT = 9,
};

// Two uint64 fields of 8 bytes each.
constexpr std::size_t CLAIM_SIZE = 16;  // node and stamp
// The largest value the one-byte length prefix that Writer::identity writes can hold; identity_of
// refuses longer identities.
constexpr std::size_t MAX_IDENTITY_SIZE = 255;

[[noreturn]] void malformed() { throw RuntimeError("Malformed cluster message."); }

class Writer {
public:
    explicit Writer(std::size_t size_hint) { out_.reserve(size_hint); }

    template <typename T>
    void number(T value) {
        static_assert(std::is_unsigned<T>::value, "unsigned fields only");
        // Writes the most significant byte first, so uint16 0x0B01 becomes the bytes 0x0B, 0x01.
        for (int shift = 8 * (static_cast<int>(sizeof(T)) - 1); shift >= 0; shift -= 8) {
            out_.push_back(static_cast<uint8_t>(value >> shift));
        }
    }
    void claim(const Claim& c) {
        number(c.node);
        number(c.stamp);
    }
    void raw(const uint8_t* data, std::size_t size) { out_.insert(out_.end(), data, data + size); }
    // A length-prefixed byte string; `Length` is the prefix's type.
    template <typename Length>
    void sized(const uint8_t* data, std::size_t size) {
        // Length(-1) is the prefix type's largest value, 255 for uint8_t and 65535 for uint16_t,
        // so a 256-byte identity throws instead of wrapping its prefix.
        if (size > static_cast<std::size_t>(static_cast<Length>(-1))) {
            throw InvalidArgument("Field too long for a cluster message.");
        }
        number(static_cast<Length>(size));
        raw(data, size);
    }
    void identity(const Bytes& id) { sized<uint8_t>(id.data(), id.size()); }
    void text(const std::string& s) { sized<uint16_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
    // The payload's wire form, to the end of the message.
    void payload(const Payload& p) {
        // The payload has no length prefix, so it must be the last field written; decode gives it
        // every byte after its op code.
        number(p.op_code);
        raw(p.parameters.data(), p.parameters.size());
    }
    // Moves the buffer out, so each Writer produces one message.
    Bytes take() { return std::move(out_); }

private:
    Bytes out_;
};

class Reader {
public:
    Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    template <typename T>
    T number() {
        const uint8_t* bytes = take(sizeof(T));
        T value = 0;
        // Shifts each byte in from the left, which undoes Writer::number's big-endian order.
        for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | bytes[i]);
        return value;
    }
    Claim claim() {
        Claim c;
        c.node = number<uint64_t>();
        c.stamp = number<uint64_t>();
        return c;
    }
    template <typename Length>
    Bytes sized() {
        const std::size_t size = number<Length>();
        const uint8_t* bytes = take(size);
        return Bytes(bytes, bytes + size);
    }
    Bytes identity() { return sized<uint8_t>(); }
    std::string text() {
        const Bytes bytes = sized<uint16_t>();
        return std::string(bytes.begin(), bytes.end());
    }
    bool flag() { return number<uint8_t>() != 0; }
    Payload payload() {
        Payload p;
        p.op_code = number<uint16_t>();
        // This may be zero, which gives empty parameters; reading the op code first ensured the
        // cursor is not past the end.
        const std::size_t rest = size_ - cursor_;
        const uint8_t* bytes = take(rest);
        p.parameters.assign(bytes, bytes + rest);
        return p;
    }
    bool at_end() const { return cursor_ == size_; }
    void expect_end() const {
        if (!at_end()) malformed();
    }

private:
    const uint8_t* take(std::size_t n) {
        // Compares against the bytes left rather than computing cursor_ + n, so a huge n taken
        // from a length prefix cannot overflow the sum; cursor_ never exceeds size_, so the
        // subtraction cannot wrap.
        if (n > size_ - cursor_) malformed();
        const uint8_t* at = data_ + cursor_;
        cursor_ += n;
        return at;
    }

    const uint8_t* data_;
    std::size_t size_;
    std::size_t cursor_ = 0;
};

struct Encoder {
    Bytes operator()(const Deliver& m) const {
        Writer w(deliver_size(m.payload));
        w.number<uint8_t>(KIND_DELIVER);
        w.claim(m.target);
        w.payload(m.payload);
        return w.take();
    }
    Bytes operator()(const Request& m) const {
        Writer w(request_size(m.payload));
        w.number<uint8_t>(KIND_REQUEST);
        w.claim(m.target);
        w.number(m.timeout_ms);
        w.payload(m.payload);
        return w.take();
    }
    Bytes operator()(const Reply& m) const {
        // Only a reserve hint: kind, flag and op code come to 4, and the failure form needs one
        // more byte, which the buffer grows to take.
        Writer w(4 + m.text.size() + m.payload.parameters.size());
        w.number<uint8_t>(KIND_REPLY);
        w.number<uint8_t>(m.ok ? 1 : 0);
        if (m.ok) {
            w.payload(m.payload);
        } else {
            // Stored as its underlying value from 1 to 4; error_kind rejects anything else when
            // reading.
            w.number(static_cast<uint8_t>(m.error));
            w.text(m.text);
        }
        return w.take();
    }
    Bytes operator()(const Broadcast& m) const {
        // Kind 1, origin 8, op code 2.
        Writer w(11 + m.payload.parameters.size());
        w.number<uint8_t>(KIND_BROADCAST);
        w.number(m.origin);
        w.payload(m.payload);
        return w.take();
    }
    Bytes operator()(const Presence& m) const {
        std::size_t size = presence_overhead();
        for (const auto& change : m.changes) size += presence_change_size(change);
        Writer w(size);
        w.number<uint8_t>(KIND_PRESENCE);
        w.number(m.node);
        w.number(static_cast<uint32_t>(m.changes.size()));
        for (const auto& change : m.changes) {
            w.identity(change.identity);
            w.number(change.stamp);
            w.number<uint8_t>(change.up ? 1 : 0);
        }
        return w.take();
    }
    Bytes operator()(const Heartbeat& m) const {
        // Kind 1, node 8, name length 2, claims 4, digest 8, joining flag 1.
        Writer w(24 + m.name.size());
        w.number<uint8_t>(KIND_HEARTBEAT);
        w.number(m.node);
        w.text(m.name);
        w.number(m.claims);
        w.number(m.digest);
        w.number<uint8_t>(m.joining ? 1 : 0);
        return w.take();
    }
    Bytes operator()(const Leave& m) const {
        Writer w(9);
        w.number<uint8_t>(KIND_LEAVE);
        w.number(m.node);
        return w.take();
    }
    Bytes operator()(const SyncRequest& m) const {
        Writer w(9);
        w.number<uint8_t>(KIND_SYNC_REQUEST);
        w.number(m.requester);
        return w.take();
    }
    Bytes operator()(const Snapshot& m) const {
        std::size_t size = snapshot_overhead();
        for (const auto& claim : m.claims) size += snapshot_entry_size(claim.first);
        Writer w(size);
        w.number<uint8_t>(KIND_SNAPSHOT);
        // The field order here must match decode's: node, id, last, count, then the entries.
        w.number(m.node);
        w.number(m.id);
        w.number<uint8_t>(m.last ? 1 : 0);
        w.number(static_cast<uint32_t>(m.claims.size()));
        for (const auto& claim : m.claims) {
            w.identity(claim.first);
            w.number(claim.second);
        }
        return w.take();
    }
};

ErrorKind error_kind(uint8_t value) {
    // Relies on the ErrorKind values running without gaps from Logic (1) to InvalidArgument (4),
    // so 0 or 5 are refused.
    if (value < static_cast<uint8_t>(ErrorKind::Logic) || value > static_cast<uint8_t>(ErrorKind::InvalidArgument)) {
        malformed();
    }
    return static_cast<ErrorKind>(value);
}

// A count of entries that cannot possibly fit in what is left of the
// message is refused before anything is reserved for it.
uint32_t entry_count(Reader& r, std::size_t message_size, std::size_t smallest_entry) {
    const uint32_t count = r.number<uint32_t>();
    // The check is against the whole message size, a loose bound, while each entry read is still
    // checked exactly; for example, a count of 1,000,000 at 10 bytes per entry in a 100-byte
    // message is refused before reserve runs.
    if (static_cast<uint64_t>(count) * smallest_entry > message_size) malformed();
    return count;
}

}  // namespace

// Kind 1, claim 16, op code 2, then the parameters.
std::size_t deliver_size(const Payload& payload) { return 1 + CLAIM_SIZE + 2 + payload.parameters.size(); }
// As deliver_size, with 4 more bytes for the timeout.
std::size_t request_size(const Payload& payload) { return 1 + CLAIM_SIZE + 4 + 2 + payload.parameters.size(); }
std::size_t presence_overhead() { return 1 + 8 + 4; }
// Length byte, identity, stamp 8, up flag 1.
std::size_t presence_change_size(const PresenceChange& change) { return 1 + change.identity.size() + 8 + 1; }
// Kind, node, id, last flag, count.
std::size_t snapshot_overhead() { return 1 + 8 + 8 + 1 + 4; }
std::size_t snapshot_entry_size(const Bytes& identity) { return 1 + identity.size() + 8; }

// std::visit calls the Encoder overload for whichever alternative the message holds.
Bytes encode(const Message& message) { return std::visit(Encoder{}, message); }

Message decode(const uint8_t* data, std::size_t size) {
    Reader r(data, size);
    Message message;
    // The kind byte chooses which fields follow; any value without a case ends in malformed.
    switch (r.number<uint8_t>()) {
        case KIND_DELIVER: {
            Deliver m;
            m.target = r.claim();
            m.payload = r.payload();
            message = std::move(m);
            break;
        }
        case KIND_REQUEST: {
            Request m;
            m.target = r.claim();
            m.timeout_ms = r.number<uint32_t>();
            m.payload = r.payload();
            message = std::move(m);
            break;
        }
        case KIND_REPLY: {
            Reply m;
            m.ok = r.flag();
            if (m.ok) {
                m.payload = r.payload();
            } else {
                m.error = error_kind(r.number<uint8_t>());
                m.text = r.text();
            }
            message = std::move(m);
            break;
        }
        case KIND_BROADCAST: {
            Broadcast m;
            m.origin = r.number<uint64_t>();
            m.payload = r.payload();
            message = std::move(m);
            break;
        }
        case KIND_PRESENCE: {
            Presence m;
            m.node = r.number<uint64_t>();
            // 10 is the smallest change: length byte, empty identity, stamp 8, flag 1.
            const uint32_t count = entry_count(r, size, 10);
            m.changes.reserve(count);
            for (uint32_t i = 0; i < count; ++i) {
                PresenceChange change;
                change.identity = r.identity();
                change.stamp = r.number<uint64_t>();
                change.up = r.flag();
                m.changes.push_back(std::move(change));
            }
            message = std::move(m);
            break;
        }
        case KIND_HEARTBEAT: {
            Heartbeat m;
            m.node = r.number<uint64_t>();
            m.name = r.text();
            m.claims = r.number<uint32_t>();
            m.digest = r.number<uint64_t>();
            m.joining = r.flag();
            message = std::move(m);
            break;
        }
        case KIND_LEAVE:
            message = Leave{r.number<uint64_t>()};
            break;
        case KIND_SYNC_REQUEST:
            message = SyncRequest{r.number<uint64_t>()};
            break;
        case KIND_SNAPSHOT: {
            Snapshot m;
            m.node = r.number<uint64_t>();
            m.id = r.number<uint64_t>();
            m.last = r.flag();
            // 9 is the smallest entry: length byte, empty identity, stamp 8.
            const uint32_t count = entry_count(r, size, 9);
            m.claims.reserve(count);
            for (uint32_t i = 0; i < count; ++i) {
                Bytes identity = r.identity();
                const Stamp stamp = r.number<uint64_t>();
                m.claims.emplace_back(std::move(identity), stamp);
            }
            message = std::move(m);
            break;
        }
        default:
            malformed();
    }
    // Trailing bytes are refused; kinds that end with a payload always pass, because the payload
    // takes the rest.
    r.expect_end();
    return message;
}

// ---- subjects ----

namespace {

const char HEX[] = "0123456789abcdef";

std::string hex(const uint8_t* data, std::size_t size) {
    std::string out;
    out.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        // High nibble first, in lowercase, the only case hex_digit accepts when identity_of parses
        // it back.
        out.push_back(HEX[data[i] >> 4]);
        out.push_back(HEX[data[i] & 0x0F]);
    }
    return out;
}

std::string hex64(uint64_t value) {
    uint8_t bytes[8];
    // Big-endian, so node 1 becomes "0000000000000001", always 16 digits.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    return hex(bytes, 8);
}

int hex_digit(char c) {
    // Uppercase letters give -1, so only the lowercase spelling that hex writes is parsed.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string Subjects::identity(const Bytes& identity) const {
    return prefix_ + ".id." + hex(identity.data(), identity.size());
}

std::string Subjects::node(NodeId node) const { return prefix_ + ".node." + hex64(node); }

std::string Subjects::reply(NodeId node, uint64_t request_id) const {
    // The request id is the last token, in decimal, which is where request_of looks for it.
    return prefix_ + ".reply." + hex64(node) + "." + std::to_string(request_id);
}

// The `*` matches exactly one token, the request id that reply puts there.
std::string Subjects::reply_wildcard(NodeId node) const { return prefix_ + ".reply." + hex64(node) + ".*"; }

std::optional<Bytes> Subjects::identity_of(const std::string& subject) const {
    const std::string head = prefix_ + ".id.";
    // A subject shorter than the head compares unequal and is refused.
    if (subject.compare(0, head.size(), head) != 0) return std::nullopt;
    const std::size_t digits = subject.size() - head.size();
    // For example, "p.id.0a1b" has 4 digits and gives 2 bytes; an empty or odd number of digits,
    // or more than 510, is refused.
    if (digits == 0 || digits % 2 != 0 || digits / 2 > MAX_IDENTITY_SIZE) return std::nullopt;
    Bytes identity(digits / 2);
    for (std::size_t i = 0; i < identity.size(); ++i) {
        const int high = hex_digit(subject[head.size() + 2 * i]);
        const int low = hex_digit(subject[head.size() + 2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        identity[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return identity;
}

std::optional<uint64_t> Subjects::request_of(const std::string& subject) {
    const std::size_t dot = subject.rfind('.');
    // With no dot, the whole subject is read as the number.
    const std::size_t start = dot == std::string::npos ? 0 : dot + 1;
    // 20 is the number of digits in UINT64_MAX; an empty last token is refused.
    if (start >= subject.size() || subject.size() - start > 20) return std::nullopt;
    uint64_t id = 0;
    for (std::size_t i = start; i < subject.size(); ++i) {
        const char c = subject[i];
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Accepts only if id * 10 + digit still fits, so 18446744073709551615 parses and
        // 18446744073709551616 is refused.
        if (id > (UINT64_MAX - digit) / 10) return std::nullopt;
        id = id * 10 + digit;
    }
    return id;
}

bool Subjects::valid_prefix(const std::string& prefix) {
    // Leading, trailing and (below) doubled dots are refused, so every token is non-empty.
    if (prefix.empty() || prefix.front() == '.' || prefix.back() == '.') return false;
    char previous = 0;
    for (char c : prefix) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        // Wildcards, spaces and other characters are not word characters, so `*` and `>` cannot
        // appear in a prefix.
        if (!word && !(c == '.' && previous != '.')) return false;
        previous = c;
    }
    return true;
}

}  // namespace cluster
}  // namespace Quorvane
