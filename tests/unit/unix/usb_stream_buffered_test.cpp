// The USB stream tells the link reader about bytes it already holds: one bulk
// read brings a whole answer, and the reader takes the rest of it without
// waiting on the bus, so it must not yield the processor in between.
#include "tests/unit/unix/usb_bed.h"

#include "lib/common/aStream.h"
#include "lib/common/unix_streamusb.h"

namespace {

constexpr uint32_t kSerial = 0x40F5849A;

TEST(UsbStreamInBed, BytesLeftFromABulkReadAreReportedUntilTaken) {
    USB_BED_ONLY();
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateUSB(kSerial, &s), aErrNone);
    EXPECT_FALSE(aStream_HasBufferedBytes(s)) << "nothing read yet";
    // The address query; the module's answer (two bytes) comes in one transfer.
    const uint8_t query[] = {0xAD, 0x00};
    ASSERT_EQ(aStream_Write(s, query, sizeof query), aErrNone);
    uint8_t byte = 0;
    aErr err = aErrNotReady;
    for (int i = 0; i < 5 && err == aErrNotReady; ++i) err = aStream_Read(s, &byte, 1);
    ASSERT_EQ(err, aErrNone);
    EXPECT_EQ(byte, 0x02);
    EXPECT_TRUE(aStream_HasBufferedBytes(s)) << "the answer's second byte is held";
    ASSERT_EQ(aStream_Read(s, &byte, 1), aErrNone);
    EXPECT_EQ(byte, 0x00);
    EXPECT_FALSE(aStream_HasBufferedBytes(s)) << "everything was taken";
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

TEST(UsbStream, BytesLeftFromABulkReadAreReportedUntilTaken) {
    auto r = usbbed::run_inner({"serial=40F5849A product=0x13 hb=0"},
                               "UsbStreamInBed.BytesLeftFromABulkReadAreReportedUntilTaken");
    ASSERT_EQ(r.status, 0) << r.output;
}

} // namespace
