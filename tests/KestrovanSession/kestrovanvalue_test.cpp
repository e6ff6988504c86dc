#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KestrovanSession/KestrovanValue.h"
#include "KestrovanUtil/Holder.h"
#include "KestrovanUtil/Tool.h"

namespace {

const char kPage[] = "https://page.example";
const char kOther[] = "https://other.example";

int64_t fakeNow = 1700000000;
int64_t fakeClock() { return fakeNow; }

class ValueStore : public ::testing::Test {
protected:
    void SetUp() override {
        fakeNow = 1700000000;
        setKestrovanValueClock(fakeClock);
        prepareKestrovanValueStore();
    }
    void TearDown() override {
        prepareKestrovanValueStore();
        setKestrovanValueClock(nullptr);
    }
    static std::string get(const char* channel, const char* origin) {
        SecretHolder value(getKestrovanValue(channel, origin));
        return value ? std::string(value.get()) : std::string("<null>");
    }
};

TEST_F(ValueStore, ChannelIsCaseInsensitiveAndOriginChecked) {
    ASSERT_EQ(setKestrovanValue("a", ".shop.example;127.0.0.1", 0, "hello", kPage), 0);
    EXPECT_EQ(get("A", "https://www.shop.example"), "hello");
    EXPECT_EQ(get("a", "http://127.0.0.1:8080"), "hello");
    EXPECT_EQ(get("a", "https://evil.example"), "");
    EXPECT_EQ(get("a", "not a url"), "");
    EXPECT_EQ(get("unknown", "https://www.shop.example"), "");
    EXPECT_EQ(get(nullptr, "https://www.shop.example"), "");
    EXPECT_EQ(get("a", nullptr), "");
}

TEST_F(ValueStore, MissingArgumentsAndNegativeTimeout) {
    EXPECT_EQ(setKestrovanValue(nullptr, "*", 0, "v", kPage), kCodeMissingKey);
    EXPECT_EQ(setKestrovanValue("c", nullptr, 0, "v", kPage), kCodeMissingKey);
    EXPECT_EQ(setKestrovanValue("c", "*", 0, nullptr, kPage), kCodeMissingKey);
    EXPECT_EQ(setKestrovanValue("c", "*", -1, "v", kPage), kCodeMissingKey);
    EXPECT_EQ(setKestrovanValue("c", "*", 0, "v", nullptr), kCodeMissingKey);
    // Past the lengths the store takes: nothing is kept.
    const std::string longest(kMaxStoredValueLength + 1, 'v');
    EXPECT_EQ(setKestrovanValue("c", "*", 0, longest.c_str(), kPage), kCodeValueStoreFull);
    EXPECT_EQ(setKestrovanValue("c", longest.c_str(), 0, "v", kPage), kCodeValueStoreFull);
    for (int i = 0; i < kValueEntryCount; ++i) EXPECT_EQ(kestrovanValueEntry(i)->channel, nullptr);
}

TEST_F(ValueStore, SlidingExpiry) {
    ASSERT_EQ(setKestrovanValue("s", "*", 1, "v", kPage), 0);
    fakeNow += 30;
    EXPECT_EQ(get("s", "https://a.example"), "v");
    EXPECT_EQ(kestrovanValueEntry(0)->expiry, fakeNow + 60);
    fakeNow += 60;  // exactly at the expiry: still alive
    EXPECT_EQ(get("s", "https://a.example"), "v");
    fakeNow += 61;
    EXPECT_EQ(get("s", "https://a.example"), "");
    EXPECT_NE(kestrovanValueEntry(0)->channel, nullptr) << "an expired entry stays until room is needed";
}

TEST_F(ValueStore, LongLifetimeDoesNotWrapIntoThePast) {
    ASSERT_EQ(setKestrovanValue("long", "*", INT_MAX, "v", kPage), 0);
    EXPECT_GT(kestrovanValueEntry(0)->expiry, fakeNow);
    fakeNow += 365LL * 24 * 3600;
    EXPECT_EQ(get("long", "https://a.example"), "v");
}

TEST_F(ValueStore, SameChannelUpdatesInPlace) {
    ASSERT_EQ(setKestrovanValue("Chan", "a.example", 0, "one", kPage), 0);
    ASSERT_EQ(setKestrovanValue("chan", "b.example", 5, "two", kPage), 0);
    EXPECT_STREQ(kestrovanValueEntry(0)->channel, "Chan");
    EXPECT_STREQ(kestrovanValueEntry(0)->domainList, "b.example");
    EXPECT_EQ(kestrovanValueEntry(0)->timeout, 5);
    EXPECT_EQ(kestrovanValueEntry(1)->channel, nullptr);
    EXPECT_EQ(get("CHAN", "https://b.example"), "two");
    EXPECT_EQ(get("CHAN", "https://a.example"), "");
}

// Sixteen channels set from two origins, eight each: the whole store.
void fillStore(int32_t timeout) {
    for (int i = 0; i < kValueEntryCount; ++i) {
        ASSERT_EQ(setKestrovanValue(("c" + std::to_string(i)).c_str(), "*", timeout, "v", i % 2 ? kOther : kPage), 0);
    }
}

TEST_F(ValueStore, FullStoreEvictsExpiredOrRefuses) {
    fillStore(0);
    // Entries without expiry count as expired: all are cleared, the last one is used.
    ASSERT_EQ(setKestrovanValue("new", "*", 0, "n", "https://third.example"), 0);
    EXPECT_STREQ(kestrovanValueEntry(15)->channel, "new");
    for (int i = 0; i < 15; ++i) EXPECT_EQ(kestrovanValueEntry(i)->channel, nullptr);

    prepareKestrovanValueStore();
    fillStore(100);
    EXPECT_EQ(setKestrovanValue("new", "*", 100, "n", "https://third.example"), kCodeValueStoreFull);
    // Once some have expired, they make room.
    ASSERT_EQ(setKestrovanValue("c3", "*", 1, "v", kOther), 0);
    fakeNow += 61;
    ASSERT_EQ(setKestrovanValue("new", "*", 100, "n", "https://third.example"), 0);
    EXPECT_STREQ(kestrovanValueEntry(3)->channel, "new");
}

// A channel is its setter's while it lives: another origin can neither replace its
// value nor its domain list, and may take the channel over once it has expired.
TEST_F(ValueStore, ChannelBelongsToItsOriginUntilItExpires) {
    ASSERT_EQ(setKestrovanValue("hand", "a.example", 1, "mine", kPage), 0);
    EXPECT_EQ(setKestrovanValue("HAND", "*", 1, "forged", kOther), kCodeChannelOfOtherOrigin);
    EXPECT_EQ(get("hand", "https://a.example"), "mine");
    EXPECT_EQ(get("hand", "https://evil.example"), "");
    // The setter itself still replaces it.
    ASSERT_EQ(setKestrovanValue("hand", "a.example", 1, "again", kPage), 0);
    EXPECT_EQ(get("hand", "https://a.example"), "again");

    fakeNow += 61 + 60;  // past the expiry that the last read pushed out
    ASSERT_EQ(setKestrovanValue("hand", "b.example", 1, "theirs", kOther), 0);
    EXPECT_EQ(get("hand", "https://b.example"), "theirs");
    EXPECT_EQ(get("hand", "https://a.example"), "");
    EXPECT_STREQ(kestrovanValueEntry(0)->owner, kOther);

    // Without a lifetime a channel never expires, so it stays its setter's.
    ASSERT_EQ(setKestrovanValue("forever", "*", 0, "kept", kPage), 0);
    fakeNow += 365LL * 24 * 3600;
    EXPECT_EQ(setKestrovanValue("forever", "*", 0, "forged", kOther), kCodeChannelOfOtherOrigin);
    EXPECT_EQ(get("forever", "https://x.example"), "kept");
}

// No origin holds more than half of the store; a full share makes room among its own
// expired entries only, and the other half stays open to other origins.
TEST_F(ValueStore, NoOriginHoldsMoreThanHalf) {
    for (int i = 0; i < kValueEntriesPerOrigin; ++i) {
        ASSERT_EQ(setKestrovanValue(("f" + std::to_string(i)).c_str(), "*", 10, "v", kOther), 0);
    }
    EXPECT_EQ(setKestrovanValue("one-more", "*", 10, "v", kOther), kCodeValueStoreFull);
    EXPECT_EQ(setKestrovanValue("f0", "*", 10, "replaced", kOther), 0) << "its own channels it may replace";
    for (int i = 0; i < kValueEntriesPerOrigin; ++i) {
        ASSERT_EQ(setKestrovanValue(("p" + std::to_string(i)).c_str(), "*", 10, "v", kPage), 0) << i;
    }

    fakeNow += 11 * 60;
    ASSERT_EQ(setKestrovanValue("one-more", "*", 10, "v", kOther), 0);
    for (int i = 0; i < kValueEntriesPerOrigin; ++i) {
        EXPECT_EQ(get(("p" + std::to_string(i)).c_str(), "https://x.example"), "") << "expired, but kept in place";
        EXPECT_NE(kestrovanValueEntry(kValueEntriesPerOrigin + i)->channel, nullptr);
    }
}

TEST_F(ValueStore, LongestValueRoundTrips) {
    std::string value(kMaxStoredValueLength, 'x');
    value[0] = 'a';
    value.back() = 'z';
    ASSERT_EQ(setKestrovanValue("big", "*", 0, value.c_str(), kPage), 0);
    EXPECT_EQ(get("big", "https://x.example"), value);
}

TEST_F(ValueStore, ValueIsHeldOnlyEncrypted) {
    const char* secret = "distinctive-secret-0123456789";
    ASSERT_EQ(setKestrovanValue("k", "*", 0, secret, kPage), 0);
    const KestrovanValueEntry* entry = kestrovanValueEntry(0);
    ASSERT_NE(entry->protectedValue, nullptr);
    std::string bytes(reinterpret_cast<const char*>(entry->protectedValue), entry->protectedLength);
    EXPECT_EQ(bytes.find("distinctive"), std::string::npos);
    EXPECT_EQ(entry->protectedLength % 16, 0u);
    EXPECT_EQ(get("k", "https://x.example"), secret);
}

}  // namespace
