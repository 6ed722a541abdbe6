/*
 * Checks the structure of a DNS message and extracts its id, response flag, response code and
 * questions. ParseMessage walks the sections with a Reader and keeps the original bytes; Pack
 * returns those bytes with only the id rewritten, so changes to other fields of a Message do not
 * reach the wire.
 */
#include "dns/message.h"

#include <cctype>

namespace varnix::dns {
namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxNameLength = 255;
// Bounds pointers per name, which is what ends a chain of pointers that loops.
constexpr int kMaxPointers = 64;

class Reader {
 public:
  explicit Reader(std::string_view wire) : wire_(wire) {}

  bool U16(std::uint16_t& value) {
    // pos_ never passes the end, so the subtraction cannot wrap, and comparing the remainder
    // avoids overflow in a sum.
    if (wire_.size() - pos_ < 2) return false;
    value = static_cast<std::uint16_t>(Byte(pos_) << 8 | Byte(pos_ + 1));
    pos_ += 2;
    return true;
  }
  bool Skip(size_t count) {
    if (wire_.size() - pos_ < count) return false;
    pos_ += count;
    return true;
  }
  // A possibly compressed name, as lower-case uncompressed wire form.
  bool Name(std::string& name) {
    name.clear();
    size_t at = pos_;
    int pointers = 0;
    bool jumped = false;
    while (true) {
      if (at >= wire_.size()) return false;
      auto length = Byte(at);
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= wire_.size() || ++pointers > kMaxPointers) return false;
        // Reading resumes after the first pointer, wherever the rest of the name lies; later jumps
        // must not move this position.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        // The low 14 bits are an offset from the start of the message: 0xC0 0x0C gives 12, the
        // first byte after the header.
        at = static_cast<size_t>((length & 0x3F) << 8 | Byte(at + 1));
        // Names live after the header: a name read from the id and flags would change with them.
        if (at < kHeaderSize) return false;
        continue;
      }
      if ((length & 0xC0) != 0) return false;  // reserved label types
      // The limit counts length bytes and the closing zero, which is stored as well: "www" alone
      // takes 5 bytes.
      if (at + 1 + length > wire_.size() || name.size() + 1 + length > kMaxNameLength) return false;
      name.push_back(static_cast<char>(length));
      for (size_t i = 0; i < length; ++i) {
        name.push_back(static_cast<char>(std::tolower(Byte(at + 1 + i))));
      }
      at += 1 + length;
      if (length == 0) break;
    }
    if (!jumped) pos_ = at;
    return true;
  }

 private:
  unsigned Byte(size_t at) const { return static_cast<unsigned char>(wire_[at]); }
  std::string_view wire_;
  size_t pos_ = 0;
};

}  // namespace

errors::Result<Message> ParseMessage(std::string_view wire) {
  if (wire.size() < kHeaderSize) return errors::Fail("dns: message shorter than its header");
  Reader reader(wire);
  Message message;
  std::uint16_t flags = 0, counts[4] = {};
  // These six reads need exactly the 12 header bytes checked above, so their results can be
  // ignored.
  reader.U16(message.id);
  reader.U16(flags);
  for (auto& count : counts) reader.U16(count);
  // Flags of 0x8183, for example, mean a response with code 3.
  message.response = (flags & 0x8000) != 0;
  message.rcode = flags & 0x000F;
  for (int i = 0; i < counts[0]; ++i) {
    Question question;
    if (!reader.Name(question.name) || !reader.U16(question.type) || !reader.U16(question.klass)) {
      return errors::Fail("dns: bad question");
    }
    message.questions.push_back(std::move(question));
  }
  // The three record sections share one layout, so they are walked as one run; names inside the
  // record data are not examined.
  int records = counts[1] + counts[2] + counts[3];
  for (int i = 0; i < records; ++i) {
    std::string name;
    std::uint16_t length = 0;
    // type, class and TTL, then the data with its length
    bool ok = reader.Name(name) && reader.Skip(8) && reader.U16(length) && reader.Skip(length);
    if (!ok) return errors::Fail("dns: bad resource record");
  }
  message.wire = std::string(wire);
  return message;
}

std::string Pack(const Message& message) {
  std::string wire = message.wire;
  // A Message not filled by ParseMessage may hold no bytes, and then comes back unchanged.
  if (wire.size() >= 2) {
    wire[0] = static_cast<char>(message.id >> 8);
    wire[1] = static_cast<char>(message.id & 0xFF);
  }
  return wire;
}

}  // namespace varnix::dns
