// The process cipher: key handling, fingerprint, message encryption and its failures.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/regex.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "cipher.hpp"
#include "files.hpp"
#include "messages.hpp"
#include "net_buffer.hpp"
#include "test_support.hpp"

namespace QEL {
namespace {

// The values that CipherScope installs.
const char* const TEST_IV = "000102030405060708090a0b0c0d0e0f";
// Both strings must agree with the bytes that reference_cbc builds by hand: an IV of 0x00 to 0x0f
// and a key of 0x10 to 0x2f. Changing either one also changes the fingerprint 0f0-1ad-58e that
// several tests expect.
const char* const TEST_KEY = "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f";

// Plain AES-256-CBC without padding, done apart from Cipher, as any other implementation would.
std::vector<uint8_t> reference_cbc(const uint8_t* in, size_t n, bool encrypt)
{
    uint8_t key[32], iv[16];
    for (int i = 0; i < 32; ++i)
        key[i] = uint8_t(0x10 + i);
    for (int i = 0; i < 16; ++i)
        iv[i] = uint8_t(i);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0);
    // Callers pass whole 16-byte blocks that already carry their padding. With padding left on,
    // encryption would add another block, and decryption would strip or reject the very bytes the
    // tests want to compare.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // One spare block of room, since a cipher update may in general write up to a block more than
    // its input. The vector is cut to the real length at the end.
    std::vector<uint8_t> out(n + 16);
    int len = 0, tail = 0;
    EVP_CipherUpdate(ctx.get(), out.data(), &len, in, int(n));
    EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail);
    out.resize(size_t(len + tail));
    return out;
}

// The fill runs to the end of the buffer, not just to size, so the bytes after the message hold a
// pattern and correct padding there must have been written by encrypt. The values wrap at 256:
// byte 16 is 112, byte 37 is 259 - 256 = 3. The first 16 bytes are left to the header, which
// records the message size.
std::unique_ptr<NetBuffer> counting_message(size_t size)
{
    std::unique_ptr<NetBuffer> b(new NetBuffer(NetBuffer::fully_decrypted));
    for (size_t i = 16; i < NET_BUFFER_SIZE; ++i)
        b->data[i] = uint8_t(i * 7);
    reinterpret_cast<CommHeader1*>(b->data)->set(ECommType::data1, size);
    b->length = size;
    return b;
}

// Returns the text of the expected exception type. With no exception it returns a marker that
// matches no expected text, so the comparison fails readably; an exception of another type passes
// through and fails the test in GoogleTest.
template <class Exception> std::string thrown_text(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// The order of the members matters: log is built first, so it records what is logged while
// CipherScope sets up the process-wide Cipher. The first test relies on this, as it checks
// start-up records without calling initialize itself.
class CipherTest : public ::testing::Test {
protected:
    test::LogCapture log;
    test::CipherScope cipher;
};

TEST_F(CipherTest, InitializeDescribesTheCipherAndFingerprintsKeyAndIv)
{
    EXPECT_EQ(Cipher::name, "AES-256-CBC");
    EXPECT_EQ(Cipher::size_of_keys_in_bytes, 32u);
    EXPECT_EQ(Cipher::size_of_iv_in_bytes, 16u);
    EXPECT_NE(Cipher::encrypt_ctx, nullptr);
    EXPECT_NE(Cipher::decrypt_ctx, nullptr);
    // SHA-1 of key then IV is 0f0dad4726c67f71ad70aab0ea1d4e58e40d482b: digits 0-2, 15-17 and 30-32.
    EXPECT_EQ(Cipher::hash, "0f0-1ad-58e");
    EXPECT_EQ(log.count("info", "openssl encryption/decryption cipher hash: 0f0-1ad-58e"), 1);
    EXPECT_EQ(log.count("info", "imported existing 128-bit cipher iv"), 1);
    EXPECT_EQ(log.count("info", "imported existing 256-bit cipher key"), 1);
    EXPECT_EQ(log.count("info", "openssl encryption/decryption cipher text: AES-256-CBC, 32-byte key, 16-byte iv"), 1);
}

// The second call finds both contexts already null and must cope with that. The trace record is
// written on each call, even with nothing left to take down, hence the count of 2.
TEST_F(CipherTest, ResetIsIdempotentAndKeepsTheFingerprint)
{
    Cipher::reset();
    Cipher::reset();
    EXPECT_EQ(Cipher::encrypt_ctx, nullptr);
    EXPECT_EQ(Cipher::decrypt_ctx, nullptr);
    EXPECT_EQ(Cipher::hash, "0f0-1ad-58e");
    EXPECT_EQ(Cipher::name, "AES-256-CBC");
    EXPECT_EQ(log.count("trace", "taking down encryption/decryption ciphers"), 2);
}

// The padding is always 1 to 16 bytes, so a message that already fills its blocks grows by a whole
// one: 201 gives 208 (7 bytes), 17 gives 32 (15 bytes), but 16 gives 32 and 32 gives 48 (16 bytes
// each). 2047 is the longest message accepted, as it leaves room for a single padding byte within
// 2048.
TEST_F(CipherTest, RoundTripsPadByHandAndMatchPlainCbc)
{
    struct Case {
        size_t plain, encrypted;
    } cases[] = {{201, 208}, {32, 48}, {17, 32}, {16, 32}, {2047, 2048}};
    for (const auto& c : cases) {
        auto plain = counting_message(c.plain);
        const std::vector<uint8_t> original(plain->data, plain->data + c.plain);
        NetBuffer* enc = Cipher::encrypt(*plain);

        const size_t padding = c.encrypted - c.plain;
        EXPECT_EQ(plain->length, c.plain);
        // Encrypt pads inside the caller's own buffer, past the message, and leaves length alone.
        // For 201 bytes, positions 201 to 207 each hold 7, so whatever stood behind the message is
        // overwritten.
        for (size_t i = c.plain; i < c.encrypted; ++i)
            ASSERT_EQ(plain->data[i], padding) << c.plain << " byte message, padding byte " << i;
        ASSERT_EQ(enc, plain->related);
        EXPECT_EQ(enc->type, NetBuffer::encrypted);
        ASSERT_EQ(enc->length, c.encrypted);
        // Every message is one CBC chain from the shared IV: any other implementation decrypts it.
        EXPECT_EQ(reference_cbc(enc->data, enc->length, false),
                  std::vector<uint8_t>(plain->data, plain->data + c.encrypted))
            << c.plain;

        // Decryption works from a copy, as a receiver would, so its result cannot be confused with
        // the buffers attached to plain. It drops the padding again: 208 - 7 = 201.
        NetBuffer wire(*enc);
        NetBuffer* dec = Cipher::decrypt(wire);
        EXPECT_EQ(dec->type, NetBuffer::fully_decrypted);
        ASSERT_EQ(dec->length, c.plain);
        EXPECT_EQ(std::vector<uint8_t>(dec->data, dec->data + c.plain), original);
    }
}

// Each message has to start again from the shared IV. If a context carried its chain over from the
// previous message, the second ciphertext would differ and a receiver could not decrypt messages
// independently.
TEST_F(CipherTest, SameMessageGivesSameCiphertextAndTheHeaderDecryptsAlone)
{
    auto plain = counting_message(201);
    NetBuffer* once = Cipher::encrypt(*plain);
    // Copied out before the second call, so the comparison holds even if that call reuses the same
    // output buffer.
    const std::vector<uint8_t> first(once->data, once->data + 208);
    NetBuffer* again = Cipher::encrypt(*plain);
    EXPECT_EQ(std::vector<uint8_t>(again->data, again->data + 208), first);

    NetBuffer wire(*again);
    // The first CBC block depends only on the key and IV, so 16 bytes are enough to learn the
    // packet size. The encrypted buffer keeps its length of 208, and the partially_decrypted type
    // tells this result from a whole message.
    NetBuffer* header = Cipher::decrypt_header(wire);
    EXPECT_EQ(wire.length, 208u);
    EXPECT_EQ(header->type, NetBuffer::partially_decrypted);
    EXPECT_EQ(header->length, 16u);
    EXPECT_EQ(0, std::memcmp(header->data, plain->data, 16));
    EXPECT_EQ(reinterpret_cast<CommHeader1*>(header->data)->size_of_packet(), 201);
}

// 2048 is a multiple of 16, so padding would add a full block: the log reports 2048 + 16 = 2064,
// while the exception reports the length given. The check has to come before any padding is
// written or an output buffer is attached, which the marker byte and the null related pointer
// confirm.
TEST_F(CipherTest, RefusesTooLongMessagesUnchanged)
{
    auto plain = counting_message(2048);
    plain->data[2047] = 0x42;
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { Cipher::encrypt(*plain); }),
              "attempt to encrypt too many bytes: 2048");
    EXPECT_EQ(log.count("error", "2064 bytes is too long to encrypt; output of first 64 bytes: "), 1);
    EXPECT_EQ(plain->data[2047], 0x42);
    EXPECT_EQ(plain->related, nullptr);
}

// 0 and 15 are less than one block, and 40 is two blocks and a half. 2064 is a whole 129 blocks,
// so only the size limit rejects it, with a different text. All are refused before an output
// buffer is attached.
TEST_F(CipherTest, RefusesCiphertextOfImpossibleLength)
{
    struct Case {
        size_t length;
        const char* thrown;
        const char* record;
    } cases[] = {
        {0, "attempt to decrypt message of invalid length: 0", "cannot decrypt due to invalid length: 0 bytes: "},
        {15, "attempt to decrypt message of invalid length: 15", "cannot decrypt due to invalid length: 15 bytes: "},
        {40, "attempt to decrypt message of invalid length: 40", "cannot decrypt due to invalid length: 40 bytes: "},
        {2064, "attempt to decrypt too many bytes: 2064", "cannot decrypt due to buffer overflow: output of first 64 bytes: "},
    };
    for (const auto& c : cases) {
        log.clear();
        NetBuffer wire(NetBuffer::encrypted);
        wire.length = c.length;
        EXPECT_EQ(thrown_text<std::invalid_argument>([&] { Cipher::decrypt(wire); }), c.thrown);
        EXPECT_EQ(log.count("error", c.record), 1) << c.length;
        EXPECT_EQ(wire.related, nullptr);
    }
}

// Only 1 to 16 are possible padding values, so 0 and 17 sit just outside each end. The ciphertext
// has a proper length and decrypts normally; the fault shows only in the last plain byte. Callers
// therefore can't rely on an exception here and have to look at the type of the returned buffer.
TEST_F(CipherTest, ImpossiblePaddingGivesAnInvalidBufferWithoutThrowing)
{
    struct Case {
        uint8_t last;
        const char* record;
    } cases[] = {
        {0, "truncating packet: pkcs padding byte value of 0 (0x0) is invalid while decrypting 32 byte buffer"},
        {17, "truncating packet: pkcs padding byte value of 17 (0x11) is invalid while decrypting 32 byte buffer"},
        {255, "truncating packet: pkcs padding byte value of 255 (0xff) is invalid while decrypting 32 byte buffer"},
    };
    for (const auto& c : cases) {
        log.clear();
        uint8_t plain[32];
        std::memset(plain, 0x20, sizeof(plain));
        plain[31] = c.last;
        // Made with reference_cbc because Cipher::encrypt would append correct padding of its own.
        const std::vector<uint8_t> cipher_text = reference_cbc(plain, sizeof(plain), true);
        NetBuffer wire(NetBuffer::encrypted);
        std::memcpy(wire.data, cipher_text.data(), cipher_text.size());
        wire.length = cipher_text.size();

        NetBuffer* out = Cipher::decrypt(wire);
        EXPECT_EQ(out->type, NetBuffer::invalid);
        EXPECT_EQ(out->length, 0u);
        EXPECT_EQ(log.count("error", c.record), 1) << log.text();
        EXPECT_EQ(log.count("debug", "output of first 64 decrypted bytes: "), 1);
    }
}

// A configuration file in a fresh temporary directory, removed afterwards.
class CipherFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir_template[] = "/tmp/qel-cipher-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
        path = dir + "/qel.conf";
        std::ofstream(path) << "# existing\nport=43439\n";
        // Starts out readable by everyone, so that a later mode of 0600 shows that initialize
        // tightened it.
        chmod(path.c_str(), 0644);
    }
    // Cipher keeps its state in static members, which outlive the fixture, so it is reset here for
    // the next test. The file must go before the directory, because rmdir removes only empty ones.
    void TearDown() override
    {
        Cipher::reset();
        std::remove(path.c_str());
        rmdir(dir.c_str());
    }
    std::string contents() const
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    mode_t mode() const
    {
        struct stat st {};
        stat(path.c_str(), &st);
        return st.st_mode & 07777;
    }

    test::LogCapture log;
    std::string dir, path;
    StrMap config;
};

TEST_F(CipherFileTest, GeneratesMissingValuesAndAppendsThemPrivately)
{
    Cipher::initialize(config, path);
    // Initialize writes the generated values back into config as well as into the file. That is
    // why the second call further down imports them instead of generating new ones.
    const std::string iv = config["cipher_iv"], key = config["cipher_key"];
    EXPECT_TRUE(boost::regex_match(iv, boost::regex("[0-9a-f]{32}"))) << iv;
    EXPECT_TRUE(boost::regex_match(key, boost::regex("[0-9a-f]{64}"))) << key;
    EXPECT_EQ(contents(), "# existing\nport=43439\n\ncipher_iv=" + iv + "\ncipher_key=" + key + "\n\n");
    EXPECT_EQ(mode(), 0600u);
    EXPECT_EQ(log.count("info", "generated a new 128-bit cipher iv"), 1);
    EXPECT_EQ(log.count("info", "generated a new 256-bit cipher key"), 1);
    EXPECT_TRUE(boost::regex_match(Cipher::hash, boost::regex("[0-9a-f]{3}-[0-9a-f]{3}-[0-9a-f]{3}"))) << Cipher::hash;

    // The secret goes to the file and nowhere else.
    EXPECT_EQ(log.text().find(iv), std::string::npos);
    EXPECT_EQ(log.text().find(key), std::string::npos);

    // Importing what was generated gives the same fingerprint.
    const std::string generated_hash = Cipher::hash;
    Cipher::initialize(config, path);
    EXPECT_EQ(Cipher::hash, generated_hash);
}

// With both values given the file must stay untouched; otherwise only the missing line is added,
// between blank lines. With only the IV given, the file becomes "# existing", a blank line, the
// cipher_key line and another blank line.
TEST_F(CipherFileTest, AppendsOnlyWhatIsMissing)
{
    struct Case {
        bool has_iv, has_key;
    } cases[] = {{true, true}, {true, false}, {false, true}};
    for (const auto& c : cases) {
        std::ofstream(path) << "# existing\n";
        // Needed on every round, since initialize stores what it generates in config and the next
        // case would otherwise find it there.
        config.erase("cipher_iv");
        config.erase("cipher_key");
        if (c.has_iv)
            config["cipher_iv"] = std::string("  ") + TEST_IV + " ";
        if (c.has_key)
            config["cipher_key"] = TEST_KEY;
        Cipher::initialize(config, path);
        std::string expected = "# existing\n";
        if (!c.has_iv)
            expected += "\ncipher_iv=" + config["cipher_iv"] + "\n\n";
        if (!c.has_key)
            expected += "\ncipher_key=" + config["cipher_key"] + "\n\n";
        EXPECT_EQ(contents(), expected) << "iv given: " << c.has_iv << ", key given: " << c.has_key;
        // Imported values with white space around them are the same key and IV.
        if (c.has_iv && c.has_key) {
            // Checked only when both values are given, because a generated half makes the
            // fingerprint different on each run.
            EXPECT_EQ(Cipher::hash, "0f0-1ad-58e");
        }
    }
}

TEST_F(CipherFileTest, BadValuesAndUnwritableFilesStopStartUp)
{
    config["cipher_iv"] = TEST_IV;
    // Drops one hex digit, leaving 63 of the 64 that a 32-byte key needs.
    config["cipher_key"] = std::string(TEST_KEY).substr(1);
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { Cipher::initialize(config, path); }),
              "Expected 64 hex bytes, but found 63");

    // With the key missing, initialize has to generate one and save it, which fails because the
    // parent directory does not exist. A complete config would not need the file at all.
    config.erase("cipher_key");
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { Cipher::initialize(config, dir + "/missing/qel.conf"); }),
              "Cannot save cipher iv and key to " + dir + "/missing/qel.conf");
    // The function's name as the compiler spells it: "(QEL::StrMap&)" or "(QEL::StrMap &)".
    EXPECT_EQ(log.count("error", "Error in static void QEL::Cipher::get_cipher_key_and_iv(QEL::StrMap"), 1) << log.text();
    EXPECT_EQ(log.count("error", "): errno 2: No such file or directory"), 1) << log.text();
}

// On a full disk the file opens and the write fails: the new key must stop the start-up, and
// the file must not keep part of it.
TEST_F(CipherFileTest, KeyThatCannotBeSavedStopsStartUpAndLeavesTheFile)
{
    test::FullFileSystem fs(4, "qel.conf", "# existing\nport=43439\n");
    if (!fs.failure().empty())
        GTEST_SKIP() << fs.failure();
    // Only the key is left to generate, so a save is needed and runs into the full disk.
    config["cipher_iv"] = TEST_IV;
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { Cipher::initialize(config, fs.path()); }),
              "Cannot save cipher iv and key to " + fs.path());
    EXPECT_EQ(log.count("error", "the new cipher iv and key could not be saved to " + fs.path() +
                                     " (No space left on device): stopping rather than running with a key that the "
                                     "next start would replace"),
              1)
        << log.text();
    EXPECT_EQ(log.count("error", "): errno 28: No space left on device"), 1) << log.text();
    EXPECT_EQ(read_file(fs.path()), fs.text());
}

// Goes through a successful start, a message of each kind, both refusals that print buffer
// contents, and the reset, since each of these writes to the log.
TEST_F(CipherFileTest, MessagesNeverLogTheKeyOrIv)
{
    config["cipher_iv"] = TEST_IV;
    config["cipher_key"] = TEST_KEY;
    Cipher::initialize(config, path);
    auto plain = counting_message(100);
    NetBuffer wire(*Cipher::encrypt(*plain));
    wire.length = 40;
    EXPECT_THROW(Cipher::decrypt(wire), std::invalid_argument);
    auto too_long = counting_message(2048);
    EXPECT_THROW(Cipher::encrypt(*too_long), std::invalid_argument);
    Cipher::reset();

    const std::string text = log.text();
    // Without this, an empty log would pass every search below.
    ASSERT_NE(text, "");
    // The first 16 digits of the key are searched for too, to catch a key that is cut short or
    // split up in the log.
    const std::string secrets[] = {TEST_IV, TEST_KEY, std::string(TEST_KEY).substr(0, 16)};
    for (const auto& secret : secrets)
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace QEL
