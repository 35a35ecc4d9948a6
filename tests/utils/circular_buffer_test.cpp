/*
 * Exercises a fixed-slot ring of timestamped byte records in two ways: through the copying calls
 * cb_write and cb_read, and through the zero-copy calls, where a lock returns a slot index, a
 * direct call hands out that slot's memory and unlock with the same index ends the access. The
 * Ring fixture holds one record per test, set up by init and released in TearDown, and its helpers
 * move single uint32_t values with a stamp. The single-threaded tests pin down capacity,
 * wraparound order, the timestamp and occupancy queries, and what empty, oversized and full writes
 * do. The threaded tests run one writer against one reader, including a writer that must wait for
 * a slot a reader still holds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "utils/circular_buffer.h"
#include "utils/time.h"
#include "wait.h"

namespace {

// The record is value-initialized, so a test that never calls init, or that already ran
// cb_cleanup, hands TearDown an all-zero record.
class Ring : public ::testing::Test {
  protected:
    void TearDown() override { cb_cleanup(&cb); }
    void init(int slots, int bytes) { cb_init(&cb, slots, bytes); }
    void write_u32(uint32_t v, uint32_t ts) { cb_write(&cb, &v, sizeof(v), ts); }
    // Reads the oldest record into a uint32_t and checks that exactly four bytes came back; on an
    // empty ring the length is 0, so the check fails and 0 is returned.
    uint32_t read_u32(uint32_t *ts = nullptr) {
        uint32_t v = 0, len = 0, t = 0;
        cb_read(&cb, &v, &len, &t);
        EXPECT_EQ(len, sizeof(v));
        if (ts) *ts = t;
        return v;
    }
    CircularBuffer_t cb{};
};

// With 15 slots at most 14 records fit. The newest stamp is 100 + 13 = 113, and the least recent
// stamp is still 0 because nothing has been read yet.
TEST_F(Ring, KeepsOrderAndOneFreeSlot) {
    init(15, 16);
    EXPECT_EQ(cb_get_size(&cb), 15);
    EXPECT_TRUE(cb_is_empty(&cb));
    for (uint32_t i = 0; i < 14; ++i) {
        EXPECT_FALSE(cb_is_full(&cb));
        write_u32(i, 100 + i);
    }
    EXPECT_TRUE(cb_is_full(&cb));
    EXPECT_EQ(cb_get_occupancy(&cb), 14);
    EXPECT_EQ(cb_get_most_recent_tstamp(&cb), 113u);
    EXPECT_EQ(cb_get_least_recent_tstamp(&cb), 0u);

    // Wrap around the end several times; occupancy stays right.
    uint32_t next_read = 0, next_write = 14;
    // Each round reads one record and writes one, so the write value climbs from 14 to 53 and
    // passes the end of the 15 slots several times while occupancy stays at 14.
    for (int round = 0; round < 40; ++round) {
        uint32_t ts = 0;
        EXPECT_EQ(read_u32(&ts), next_read);
        EXPECT_EQ(ts, 100 + next_read);
        // The least recent stamp follows the record just removed: after reading value 0 it reports
        // 100, and after value 1 it reports 101.
        EXPECT_EQ(cb_get_least_recent_tstamp(&cb), 100 + next_read);
        ++next_read;
        write_u32(next_write, 100 + next_write);
        ++next_write;
        EXPECT_EQ(cb_get_occupancy(&cb), 14);
    }
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(read_u32(), next_read++);
    // Five more reads leave 14 − 5 = 9, while the maximum occupancy keeps the high-water mark of
    // 14.
    EXPECT_EQ(cb_get_occupancy(&cb), 9);
    EXPECT_EQ(cb_get_max_occupancy(&cb), 14);
}

// A write on a ring already holding 14 records is not refused. Afterwards all 14 records and the
// new value are gone, and the next write and read behave as on a fresh ring.
TEST_F(Ring, WriteIntoFullRingEmptiesIt) {
    init(15, 8);
    for (uint32_t i = 0; i < 14; ++i)
        write_u32(i, i);
    write_u32(99, 99);
    EXPECT_TRUE(cb_is_empty(&cb));
    EXPECT_EQ(cb_get_occupancy(&cb), 0);
    write_u32(7, 7);
    EXPECT_EQ(cb_get_occupancy(&cb), 1);
    EXPECT_EQ(read_u32(), 7u);
}

// One slot gives a capacity of zero, so the ring counts as empty and full at once, and a write
// behaves like a write into a full ring.
TEST_F(Ring, SingleSlotRingIsEmptyAndFull) {
    init(1, 8);
    EXPECT_TRUE(cb_is_empty(&cb));
    EXPECT_TRUE(cb_is_full(&cb));
    write_u32(1, 1);
    EXPECT_TRUE(cb_is_empty(&cb));
}

TEST_F(Ring, ReadFromEmptyRingHandsBackNothing) {
    init(4, 8);
    // The sentinel values show that an empty read sets the length to 0 but leaves the destination
    // untouched.
    uint32_t v = 0xAAAAAAAA, len = 77, ts = 77;
    cb_read(&cb, &v, &len, &ts);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(v, 0xAAAAAAAAu);
    EXPECT_TRUE(cb_is_empty(&cb));

    // The index from cb_read_lock goes back to cb_read_unlock; locking and unlocking an empty ring
    // must not move start or end.
    const int idx = cb_read_lock(&cb);
    EXPECT_EQ(cb_read_direct(&cb, &len, &ts), nullptr);
    EXPECT_EQ(len, 0u);
    cb_read_unlock(&cb, idx);
    EXPECT_TRUE(cb_is_empty(&cb));
    EXPECT_EQ(cb.start, 0);
    EXPECT_EQ(cb.end, 0);

    // The ring still works normally afterwards.
    write_u32(5, 50);
    EXPECT_EQ(cb_get_occupancy(&cb), 1);
    EXPECT_EQ(read_u32(), 5u);
}

TEST_F(Ring, WriteLongerThanSlotIsRefused) {
    init(4, 8);
    const char big[9] = "12345678";
    // Nine bytes exceed the 8-byte slot, so nothing is stored.
    cb_write(&cb, big, 9, 1);
    EXPECT_TRUE(cb_is_empty(&cb));
    cb_write(&cb, big, 8, 2);  // exactly one slot fits
    EXPECT_EQ(cb_get_occupancy(&cb), 1);

    // A zero-copy writer claiming more than the capacity is held to it.
    const int idx = cb_write_lock(&cb);
    uint32_t cap = 0;
    // The last argument is the timestamp, 3, and cap reports the slot size of 8 bytes.
    ASSERT_NE(cb_write_direct(&cb, &cap, 3), nullptr);
    EXPECT_EQ(cap, 8u);
    // Unlocking with a length of 1000 stores only 8, as the second read shows; the first read
    // takes the earlier 8-byte record stamped 2.
    cb_write_unlock(&cb, idx, 1000);
    char out[8];
    uint32_t len = 0, ts = 0;
    cb_read(&cb, out, &len, &ts);
    cb_read(&cb, out, &len, &ts);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(ts, 3u);
}

TEST_F(Ring, ResetKeepsElementsDrainRemovesThem) {
    init(8, 8);
    cb_drain(&cb);  // empty: nothing happens
    EXPECT_EQ(cb_get_least_recent_tstamp(&cb), 0u);
    for (uint32_t i = 1; i <= 5; ++i)
        write_u32(i, i * 10);
    read_u32();
    read_u32();
    EXPECT_EQ(cb_get_max_occupancy(&cb), 5);
    // Reset clears the statistics (max occupancy and both stamps) but keeps the three unread
    // records 3, 4 and 5. Drain then removes them, and the least recent stamp becomes 50, the
    // stamp of record 5.
    cb_reset(&cb);
    EXPECT_EQ(cb_get_max_occupancy(&cb), 0);
    EXPECT_EQ(cb_get_most_recent_tstamp(&cb), 0u);
    EXPECT_EQ(cb_get_least_recent_tstamp(&cb), 0u);
    EXPECT_EQ(cb_get_occupancy(&cb), 3);
    cb_drain(&cb);
    EXPECT_TRUE(cb_is_empty(&cb));
    EXPECT_EQ(cb_get_least_recent_tstamp(&cb), 50u);
}

TEST_F(Ring, InitWithBadArgumentsLeavesRecordAloneAndCleanupZeroes) {
    // Zero slots or zero bytes are rejected and the record keeps its zeroed state, so the size is
    // 0 and elems is null.
    cb_init(&cb, 0, 8);
    cb_init(&cb, 4, 0);
    EXPECT_EQ(cb_get_size(&cb), 0);
    EXPECT_EQ(cb.elems, nullptr);
    init(3, 4);
    cb_cleanup(&cb);
    const CircularBuffer_t zero{};
    // After a real init, cleanup returns every byte of the record to zero.
    EXPECT_EQ(memcmp(&cb, &zero, sizeof(cb)), 0);
}

// The zero-copy protocols between a writer thread and a reader thread, as the client library
// and the encoders use them: every element arrives once, in order, intact.
TEST_F(Ring, ZeroCopyWriterAndReaderThreads) {
    constexpr int kFrames = 3000;
    constexpr int kBytes = 256;
    // Six slots allow five records, which bounds the maximum occupancy checked at the end.
    init(6, kBytes);
    std::thread writer([&] {
        for (int i = 0; i < kFrames;) {
            // The writer waits for a free slot before claiming one, so no write reaches a full
            // ring, which WriteIntoFullRingEmptiesIt shows would empty it.
            if (cb_is_full(&cb)) {
                std::this_thread::yield();
                continue;
            }
            const int idx = cb_write_lock(&cb);
            uint32_t cap = 0;
            uint8_t *p = cb_write_direct(&cb, &cap, static_cast<uint32_t>(i));
            // Frame i carries i as its stamp and 1 + i % 256 bytes of value i & 0xFF; frame 300,
            // for example, is 45 bytes of 44.
            const uint32_t len = 1 + static_cast<uint32_t>(i % kBytes);
            ASSERT_LE(len, cap);
            memset(p, i & 0xFF, len);
            cb_write_unlock(&cb, idx, len);
            ++i;
        }
    });
    int got = 0;
    while (got < kFrames) {
        // The reader locks only when a record is waiting, so cb_read_direct is expected to return
        // a slot here.
        if (cb_is_empty(&cb)) {
            std::this_thread::yield();
            continue;
        }
        const int idx = cb_read_lock(&cb);
        uint32_t len = 0, ts = 0;
        const uint8_t *p = cb_read_direct(&cb, &len, &ts);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(ts, static_cast<uint32_t>(got));
        ASSERT_EQ(len, 1 + static_cast<uint32_t>(got % kBytes));
        for (uint32_t k = 0; k < len; ++k)
            ASSERT_EQ(p[k], got & 0xFF);
        cb_read_unlock(&cb, idx);
        ++got;
    }
    writer.join();
    EXPECT_TRUE(cb_is_empty(&cb));
    EXPECT_LE(cb_get_max_occupancy(&cb), 5);
}

TEST_F(Ring, CopyingWriterAndReaderThreads) {
    constexpr uint32_t kFrames = 5000;
    // Four slots hold three records. Each record is {i, ~i}, eight bytes that fill a slot exactly,
    // and the second word catches a half-copied or stale record.
    init(4, 8);
    std::thread writer([&] {
        for (uint32_t i = 0; i < kFrames;) {
            if (cb_is_full(&cb)) {
                std::this_thread::yield();
                continue;
            }
            uint32_t v[2] = {i, ~i};
            cb_write(&cb, v, sizeof(v), i);
            ++i;
        }
    });
    for (uint32_t want = 0; want < kFrames;) {
        if (cb_is_empty(&cb)) {
            std::this_thread::yield();
            continue;
        }
        uint32_t v[2] = {0, 0}, len = 0, ts = 0;
        cb_read(&cb, v, &len, &ts);
        ASSERT_EQ(len, sizeof(v));
        ASSERT_EQ(v[0], want);
        ASSERT_EQ(v[1], ~want);
        ASSERT_EQ(ts, want);
        ++want;
    }
    writer.join();
}

TEST_F(Ring, WriterWaitsForSlotHeldByReader) {
    init(4, 8);
    write_u32(0xC0FFEE, 1);
    const int idx = cb_read_lock(&cb);
    uint32_t len = 0, ts = 0;
    const uint8_t *held = cb_read_direct(&cb, &len, &ts);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(idx, 0);

    // Slots 1..3 are free; the fourth write reaches slot 0, which the reader still uses.
    std::atomic<int> written{0};
    std::thread writer([&] {
        for (uint32_t i = 0; i < 4; ++i) {
            uint32_t v = 0xBAD0 + i;
            cb_write(&cb, &v, sizeof(v), 10 + i);
            ++written;
        }
    });
    // The writer gets exactly three records in and is still at three after 100 ms, so the fourth
    // cb_write waits instead of overwriting the held slot.
    ASSERT_TRUE(testsupport::wait_until([&] { return written >= 3; }, 30000, 1));
    ASSERT_EQ(written.load(), 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(written.load(), 3);  // still blocked on slot 0
    uint32_t v = 0;
    memcpy(&v, held, sizeof(v));
    EXPECT_EQ(v, 0xC0FFEEu);  // unchanged while held
    // Releasing slot 0 lets the fourth write finish.
    cb_read_unlock(&cb, idx);
    writer.join();
    EXPECT_EQ(written.load(), 4);
}

}  // namespace
