// Buffer pairs: forms, conversion, ownership and the padding arithmetic.
// The ownership tests are meant to run under the sanitizer build too, where a leaked or twice
// freed partner fails the run; the heap count below catches a leak in the plain build as well.

#include <malloc.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "cipher.hpp"
#include "messages.hpp"
#include "net_buffer.hpp"
#include "test_support.hpp"

namespace QEL {
namespace {

// Bytes the C library's heap has handed out and not taken back (constant under the sanitizer's own allocator).
size_t live_heap_bytes() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

// Runs f and turns the std::invalid_argument it throws into its message, so a test can compare the
// exact wording with EXPECT_EQ. When nothing is thrown, the placeholder text comes back and the
// comparison fails with a readable difference. Another exception type passes through and fails the
// calling test.
std::string thrown_text(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(Padding, ArithmeticTables)
{
    // Padding adds at least one byte, so a length that is already a multiple of 16 grows by a
    // whole block: 16 becomes 32. For 201 the remainder is 9, so 7 bytes lead to 208; 2047 takes a
    // single byte and ends at 2048.
    struct Case {
        size_t n, padding, padded;
    } cases[] = {{0, 16, 16}, {1, 15, 16}, {15, 1, 16}, {16, 16, 32}, {201, 7, 208}, {2047, 1, 2048}};
    for (const auto& c : cases) {
        EXPECT_EQ(number_of_pkcs_padding_bytes(c.n), c.padding) << c.n;
        EXPECT_EQ(length_including_pkcs_padding(c.n), c.padded) << c.n;
    }
    // The sweep ties the two functions to each other for each length up to 2048, while the table
    // above pins the exact padding for a few chosen ones.
    for (size_t n = 0; n <= 2048; ++n) {
        ASSERT_EQ(length_including_pkcs_padding(n), n + number_of_pkcs_padding_bytes(n)) << n;
        ASSERT_EQ(length_including_pkcs_padding(n) % 16, 0u) << n;
    }
}

TEST(NetBuffer, ConstructorZeroesTheHeaderAndSetsViews)
{
    std::unique_ptr<NetBuffer> b(new NetBuffer(NetBuffer::encrypted));
    EXPECT_EQ(b->length, 0u);
    EXPECT_EQ(b->related, nullptr);
    EXPECT_EQ(b->type, NetBuffer::encrypted);
    const uint8_t zero[16] = {};
    // Just the 16 header bytes are compared, so the test makes no promise about what the
    // constructor leaves in the body.
    EXPECT_EQ(0, std::memcmp(b->data, zero, 16));
    EXPECT_EQ(b->whole_view.data, b->data);
    EXPECT_EQ(b->whole_view.size, 2048u);
    // The body view skips the 16-byte header, hence 2048 - 16 = 2032. Both views point into the
    // buffer's own data, so a copied buffer needs views of its own.
    EXPECT_EQ(b->body_view.data, b->data + 16);
    EXPECT_EQ(b->body_view.size, 2032u);
}

TEST(NetBuffer, Names)
{
    NetBuffer b(NetBuffer::partially_decrypted);
    EXPECT_EQ(b.name(), "partially decrypted buffer");
    // With an argument, name() describes the given form instead of the buffer's own. A number that
    // is no known form gets the fallback text, which also turns up in the refusal message of
    // get().
    EXPECT_EQ(b.name(NetBuffer::invalid), "invalid buffer");
    EXPECT_EQ(b.name(NetBuffer::encrypted), "encrypted buffer");
    EXPECT_EQ(b.name(NetBuffer::fully_decrypted), "fully decrypted buffer");
    EXPECT_EQ(b.name(NetBuffer::EType(9)), "unknown buffer");
}

// A fully decrypted message of `size` bytes whose header says so.
std::unique_ptr<NetBuffer> message(size_t size, uint8_t fill = 0x5A)
{
    std::unique_ptr<NetBuffer> b(new NetBuffer(NetBuffer::fully_decrypted));
    // The fill covers the header too, so it has to come before set(); the other way round the size
    // in the header would be overwritten. The length then repeats the size from the header,
    // because lengths_are_valid() compares the two.
    std::memset(b->data, fill, NET_BUFFER_SIZE);
    reinterpret_cast<CommHeader1*>(b->data)->set(ECommType::data1, size);
    b->length = size;
    return b;
}

TEST(NetBuffer, CopyOfAPairedBufferIsUnpaired)
{
    auto original = message(100);
    NetBuffer* partner = original->create_related_buffer(NetBuffer::encrypted);
    // The copy takes over type, length and contents but not the partner. Both copy and original
    // are deleted here, so a copied link would free one partner twice.
    std::unique_ptr<NetBuffer> copy(new NetBuffer(*original));
    EXPECT_EQ(copy->related, nullptr);
    EXPECT_EQ(copy->type, NetBuffer::fully_decrypted);
    EXPECT_EQ(copy->length, 100u);
    EXPECT_EQ(0, std::memcmp(copy->data, original->data, 100));
    EXPECT_EQ(copy->whole_view.data, copy->data);
    EXPECT_EQ(copy->body_view.data, copy->data + 16);
    // Copying must not disturb the source either: both directions of its link still stand, so
    // deleting the original frees the partner as well.
    EXPECT_EQ(original->related, partner);
    EXPECT_EQ(partner->related, original.get());
}

TEST(NetBuffer, TakeRelatedHandsThePartnerOverUnpaired)
{
    auto original = message(100);
    EXPECT_EQ(original->take_related(), nullptr);
    NetBuffer* partner = original->create_related_buffer(NetBuffer::encrypted);
    std::memset(partner->data, 0x5a, 64);
    partner->length = 64;
    // From here two unique_ptrs own the former pair, which works only if the link is gone on both
    // sides. The length and byte 63 show that the partner came over with its contents instead of
    // being cleared or replaced.
    std::unique_ptr<NetBuffer> taken(original->take_related());
    ASSERT_EQ(taken.get(), partner);
    EXPECT_EQ(taken->related, nullptr);
    EXPECT_EQ(original->related, nullptr);
    EXPECT_EQ(taken->length, 64u);
    EXPECT_EQ(taken->data[63], 0x5a);
    // Each is now freed on its own: neither takes the other with it.
    original.reset();
    EXPECT_EQ(taken->type, NetBuffer::encrypted);
    EXPECT_EQ(taken->data[0], 0x5a);
}

TEST(NetBuffer, ClearAndCloneKeepThePairLinked)
{
    auto a = message(100);
    NetBuffer* partner = a->create_related_buffer(NetBuffer::encrypted);
    partner->length = 112;
    partner->data[0] = 1;

    // The bool form resets this buffer to invalid with length 0 and leaves the partner at 112. The
    // form that takes a type, used next, resets the partner as well but keeps the two linked.
    a->clear(false);
    EXPECT_EQ(a->type, NetBuffer::invalid);
    EXPECT_EQ(a->length, 0u);
    EXPECT_EQ(a->data[0], 0);
    EXPECT_EQ(partner->length, 112u) << "clear(false) leaves the partner alone";

    a->clear(NetBuffer::fully_decrypted);
    EXPECT_EQ(a->type, NetBuffer::fully_decrypted);
    EXPECT_EQ(partner->type, NetBuffer::invalid);
    EXPECT_EQ(partner->length, 0u);
    EXPECT_EQ(partner->data[0], 0);
    EXPECT_EQ(a->related, partner);

    auto source = message(60, 0x11);
    // The partner was emptied by the clear above, so it gets a form and a length again. Otherwise
    // the checks after clone() would pass even if clone() left the partner untouched.
    partner->type = NetBuffer::encrypted;
    partner->length = 64;
    a->clone(*source);
    EXPECT_EQ(a->type, NetBuffer::fully_decrypted);
    EXPECT_EQ(a->length, 60u);
    EXPECT_EQ(0, std::memcmp(a->data, source->data, 60));
    EXPECT_EQ(partner->type, NetBuffer::invalid);
    EXPECT_EQ(partner->length, 0u);
    EXPECT_EQ(a->related, partner);

    // Source and target are the same buffer here. A clone that first emptied its target would lose
    // the message and end with length 0 instead of 60.
    a->clone(*a);
    EXPECT_EQ(a->length, 60u) << "cloning itself changes nothing";
}

TEST(NetBuffer, CreateRelatedBufferReusesThePartner)
{
    test::LogCapture log;
    auto b = message(100);
    NetBuffer* first = b->create_related_buffer(NetBuffer::encrypted);
    // Gives the partner a stale length and stale bytes, so that the next request shows they are
    // wiped when the same object is handed out again in another form.
    first->length = 112;
    std::memset(first->data, 0x77, 32);
    NetBuffer* second = b->create_related_buffer(NetBuffer::partially_decrypted);
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->type, NetBuffer::partially_decrypted);
    EXPECT_EQ(second->length, 0u);
    const uint8_t zero[16] = {};
    EXPECT_EQ(0, std::memcmp(second->data, zero, 16));
    EXPECT_EQ(second->related, b.get());

    // A partner of the buffer's own form is refused with an exception and one logged error. The
    // refusal has to come before the partner is touched, which is why its form is still the one
    // from the second request.
    EXPECT_EQ(thrown_text([&] { b->create_related_buffer(NetBuffer::fully_decrypted); }),
              "buffer is already the same as the requested type: fully decrypted buffer");
    EXPECT_EQ(log.count("error", "ERROR!  buffer is already the same as the requested type: fully decrypted buffer"), 1);
    EXPECT_EQ(b->related, first) << "a refused request changes nothing";
    EXPECT_EQ(first->type, NetBuffer::partially_decrypted);
}

TEST(NetBuffer, GetReturnsAMemberThatAlreadyHoldsTheForm)
{
    // The cipher is not set up here: any attempt to run it would throw.
    auto plain = message(201);
    // A fully decrypted buffer also satisfies a request for the partially decrypted form, so get()
    // returns the buffer itself. The same holds below when the request is made on the encrypted
    // member and answered with its partner.
    EXPECT_EQ(plain->get(NetBuffer::partially_decrypted), plain.get());
    EXPECT_EQ(plain->get(NetBuffer::fully_decrypted), plain.get());

    NetBuffer* enc = plain->create_related_buffer(NetBuffer::encrypted);
    EXPECT_EQ(plain->get(NetBuffer::encrypted), enc);
    EXPECT_EQ(enc->get(NetBuffer::encrypted), enc);
    EXPECT_EQ(enc->get(NetBuffer::partially_decrypted), plain.get());
    EXPECT_EQ(enc->get(NetBuffer::fully_decrypted), plain.get());
}

TEST(NetBuffer, GetRefusesFormsItCannotProduce)
{
    test::LogCapture log;
    std::unique_ptr<NetBuffer> b(new NetBuffer(NetBuffer::encrypted));
    // 32 is a valid encrypted length, two blocks, so the refusals below come from the requested
    // form and not from the length.
    b->length = 32;
    EXPECT_EQ(thrown_text([&] { b->get(NetBuffer::invalid); }),
              "Cannot convert network buffer from encrypted buffer to invalid buffer.");
    EXPECT_EQ(thrown_text([&] { b->get(NetBuffer::EType(9)); }),
              "Cannot convert network buffer from encrypted buffer to unknown buffer.");
    EXPECT_EQ(log.count("error", "ERROR!  Throwing std::invalid_argument due to previous error."), 2);
    // A refused conversion leaves no half-made partner behind.
    EXPECT_EQ(b->related, nullptr);
}

// A form to create a buffer in so that it may take a partner of form `t`; tests then set the form they want.
NetBuffer::EType other_than(NetBuffer::EType t) { return t == NetBuffer::invalid ? NetBuffer::encrypted : NetBuffer::invalid; }

TEST(NetBufferOwnership, DeletingEitherMemberFreesThePairOnce)
{
    struct Case {
        NetBuffer::EType type;
        size_t length;
        NetBuffer::EType partner_type;
    } cases[] = {
        {NetBuffer::fully_decrypted, 201, NetBuffer::encrypted},
        {NetBuffer::encrypted, 2000, NetBuffer::fully_decrypted},
        // Past 2000 bytes and for forms without content the pair still goes as one.
        {NetBuffer::encrypted, 2048, NetBuffer::fully_decrypted},
        {NetBuffer::fully_decrypted, 2047, NetBuffer::encrypted},
        {NetBuffer::invalid, 0, NetBuffer::encrypted},
        {NetBuffer::encrypted, 2064, NetBuffer::invalid},
    };
    test::LogCapture log;
    for (const auto& c : cases) {
        for (bool delete_partner : {false, true}) {
            const size_t before = live_heap_bytes();
            // create_related_buffer() refuses a partner of the buffer's own form, so the buffer
            // starts in a different one and gets the form of the case afterwards. Form and lengths
            // are plain assignments, which lets a case claim 2064 bytes without writing past the
            // 2048 that exist.
            NetBuffer* b = new NetBuffer(other_than(c.partner_type));
            NetBuffer* partner = b->create_related_buffer(c.partner_type);
            b->type = c.type;
            b->length = c.length;
            partner->length = c.length;
            ASSERT_EQ(partner->related, b);
            // Whichever member is deleted has to take the other with it exactly once. The heap
            // count then returns to the value taken before both were allocated; a partner left
            // behind would keep it higher.
            delete (delete_partner ? partner : b);
            EXPECT_EQ(live_heap_bytes(), before)
                << "length " << c.length << (delete_partner ? ", partner deleted" : ", owner deleted");
        }
    }
    EXPECT_EQ(log.text(), "") << "freeing a pair is not news";
}

TEST(NetBufferOwnership, ConversionsReuseOnePair)
{
    test::CipherScope cipher;
    // Libraries set up some state of their own on first use; that is not ours to count.
    {
        // The temporary message lives until the end of this statement, and its encrypted partner
        // with it. The copy is unpaired and outlives both, so the next line really decrypts and
        // both directions have run before the baseline is taken.
        NetBuffer warm_up(*message(201)->get(NetBuffer::encrypted));
        warm_up.get(NetBuffer::fully_decrypted);
    }
    const size_t before = live_heap_bytes();
    {
        auto plain = message(201);
        NetBuffer* enc = plain->get(NetBuffer::encrypted);
        ASSERT_EQ(enc->length, 208u);
        // The copy has no partner, like a buffer filled from a socket. Asking enc itself for the
        // decrypted form would return plain without running the cipher.
        std::unique_ptr<NetBuffer> wire(new NetBuffer(*enc));

        // A second message built in the same buffer goes out through the same partner.
        plain->clear(NetBuffer::fully_decrypted);
        // 100 body bytes after the 16-byte header make the 116 set below. Padding adds 12, which
        // gives the 128 expected of the encrypted partner.
        std::memset(plain->data + 16, 0x33, 100);
        reinterpret_cast<CommHeader1*>(plain->data)->set(ECommType::data1, 116);
        plain->length = 116;
        EXPECT_EQ(plain->get(NetBuffer::encrypted), enc);
        EXPECT_EQ(enc->length, 128u);

        // The receiving side: header first, then the whole message, both in the one partner.
        const size_t full_length = wire->length;
        // Shortens the buffer to its first block, so that just the header is decrypted. The full
        // length must be restored before the second get(), which upgrades the same partner from
        // partially to fully decrypted.
        wire->length = 16;
        NetBuffer* header = wire->get(NetBuffer::partially_decrypted);
        EXPECT_EQ(header->type, NetBuffer::partially_decrypted);
        wire->length = full_length;
        NetBuffer* whole = wire->get(NetBuffer::fully_decrypted);
        EXPECT_EQ(whole, header);
        EXPECT_EQ(whole->type, NetBuffer::fully_decrypted);
        EXPECT_EQ(whole->length, 201u);
        EXPECT_EQ(wire->get(NetBuffer::partially_decrypted), whole);
    }
    EXPECT_EQ(live_heap_bytes(), before);
}

// One row of the length check. The name in `what` becomes part of the test's name, so it must be
// unique and made of letters, digits and underscores; an empty `error` means that nothing may be
// logged.
struct LengthCase {
    const char* what;
    NetBuffer::EType type;
    size_t length;
    NetBuffer::EType partner_type;  // invalid: no partner
    size_t partner_length;
    size_t header_size;  // written into whichever member is decrypted
    bool valid;
    const char* error;
};

class LengthsAreValid : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LengthsAreValid, ChecksThePairAgainstTheHeader)
{
    const LengthCase& c = GetParam();
    test::LogCapture log;
    std::unique_ptr<NetBuffer> b(new NetBuffer(other_than(c.partner_type)));
    if (c.partner_type != NetBuffer::invalid) {
        NetBuffer* p = b->create_related_buffer(c.partner_type);
        p->length = c.partner_length;
        reinterpret_cast<CommHeader1*>(p->data)->set(ECommType::data1, c.header_size);
    }
    // The form is set after pairing, which is what allows the row with two encrypted members. The
    // header is written whatever the form: lone_encrypted passes with a header size of 0, so an
    // encrypted buffer is not judged by it.
    b->type = c.type;
    b->length = c.length;
    reinterpret_cast<CommHeader1*>(b->data)->set(ECommType::data1, c.header_size);

    EXPECT_EQ(b->lengths_are_valid(), c.valid);
    if (c.error[0])
        EXPECT_EQ(log.count("error", c.error), 1) << log.text();
    else
        EXPECT_EQ(log.text(), "");
}

// Short names keep a row readable. NONE stands for "no partner" in the partner column and for the
// form itself in nothing_to_check.
const NetBuffer::EType E = NetBuffer::encrypted, P = NetBuffer::partially_decrypted, F = NetBuffer::fully_decrypted,
                       NONE = NetBuffer::invalid;

// The paired rows follow the padding rule: 201 pads to 208, so 208 with 201 is valid and 224 with
// 201 is too long. A plain length of 208 would need 224, so 208 with 208 is refused.
// partial_header_only has 16 bytes while its header of 201 calls for 208.
INSTANTIATE_TEST_SUITE_P(
    Cases, LengthsAreValid,
    ::testing::Values(
        LengthCase{"lone_encrypted", E, 32, NONE, 0, 0, true, ""},
        LengthCase{"encrypted_not_block", E, 40, NONE, 0, 0, false, "encrypted buffer of length 40 is not a multiple of 16 bytes"},
        LengthCase{"encrypted_short", E, 8, NONE, 0, 0, false, "encrypted buffer of length 8 cannot possibly be valid"},
        LengthCase{"encrypted_long", E, 2064, NONE, 0, 0, false, "encrypted buffer of length 2064 cannot possibly be valid"},
        LengthCase{"nothing_to_check", NONE, 0, NONE, 0, 0, false,
                   "cannot validate buffer lengths given buffer types of invalid buffer and invalid buffer"},
        LengthCase{"hello_pair", E, 208, F, 201, 201, true, ""},
        LengthCase{"hello_pair_from_plain", F, 201, E, 208, 201, true, ""},
        LengthCase{"header_disagrees", F, 201, NONE, 0, 200, false,
                   "decrypted buffer contains 201 bytes, but header indicates we should have 200 bytes"},
        LengthCase{"decrypted_short", F, 10, NONE, 0, 10, false, "decrypted buffer of length 10 is too small to be valid"},
        LengthCase{"decrypted_long", F, 2040, NONE, 0, 2040, false, "decrypted buffer of length 2040 is too large to be valid"},
        LengthCase{"partial_header_only", P, 16, NONE, 0, 201, false,
                   "partially decrypted buffer should contain 208 bytes, but instead contains 16 bytes"},
        LengthCase{"partial_padded", P, 208, E, 208, 201, true, ""},
        LengthCase{"encrypted_too_long_for_plain", E, 224, F, 201, 201, false,
                   "encrypted length of 224 bytes and decrypted length of 201 bytes cannot possibly be valid"},
        LengthCase{"encrypted_unpadded", E, 208, F, 208, 208, false,
                   "encryption length of 208 differs from the expected fully padded length of 224 bytes"},
        // With two buffers of one kind the partner is the one looked at.
        LengthCase{"two_encrypted", E, 32, E, 40, 0, false, "encrypted buffer of length 40 is not a multiple of 16 bytes"}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace QEL
