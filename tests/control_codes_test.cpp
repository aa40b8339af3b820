// Control requests as the collector makes them: register writes, Json
// request screening, the view's export, and the write result read back.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/device_test.h"
#include "tests/support/fake_clock.h"

namespace {

using harness::DeviceTest;
using harness::words_input;

// No terminator is added, so the length a request carries is the text's own: "{}" goes out as 2
// bytes, which the screening test checks as the input length.
std::vector<unsigned char> text_input(const std::string& text) {
  return {text.begin(), text.end()};
}

class ControlCodes : public DeviceTest {
 protected:
  // Changes the mode, then drops the printed lines and recorded calls gathered so far, so that
  // what a test counts afterwards comes from its own request alone.
  void select_mode(int mode) {
    set_mode(mode);
    out->take();
    host.clear();
  }
};

TEST_F(ControlCodes, EveryRequestFirstPrintsItsCode) {
  // With no input the writes and Json requests in this list are refused, yet each must still print
  // its line. The output is taken in every pass, so each comparison sees one line and nothing left
  // over from the code before.
  for (int code : {206, 210, 310, 320, 801, 803, 802, 0, -5, 207, 1000}) {
    std::vector<unsigned char> output(1);
    int length = 0;
    io_control(code, {}, 0, output, length);
    EXPECT_EQ("KESTREL_TMD::DeviceIoControl " + std::to_string(code) + "\n", out->take());
  }
}

TEST_F(ControlCodes, SingleRegisterWriteSendsTheValueAndAwaitsItsEcho) {
  // The 0xAA fill and the odd starting length are markers: a write must leave both the caller's
  // buffer and its length as they were, although a usable buffer is offered.
  std::vector<unsigned char> output(8, 0xAA);
  int length = -77;
  EXPECT_EQ(0, io_control(206, words_input({0x0203, 65535}), 8, output, length));
  EXPECT_EQ(-77, length);
  EXPECT_EQ(std::vector<unsigned char>(8, 0xAA), output);
  EXPECT_EQ((std::vector<CallKind>{CallKind::kOpenPort, CallKind::kWriteRegister}), host.kinds());
  const auto write = host.calls(CallKind::kWriteRegister)[0];
  EXPECT_EQ(0x0203, write.address);
  EXPECT_EQ(65535, write.register_value);
  EXPECT_EQ(206, write.tab);
  EXPECT_EQ(206, host.calls(CallKind::kOpenPort)[0].tab) << "the tag is set before the port opens";
  // The result stays -1 while the write is unanswered. Only an echo carrying the value that was
  // sent turns it into 1; a different echo gives 3, as the framework test below shows.
  EXPECT_EQ(-1, write_result());

  EXPECT_EQ(0, reply({65535}));
  EXPECT_EQ(1, write_result());
}

TEST_F(ControlCodes, MultipleRegisterWriteTakesEveryWholeWordAfterTheAddress) {
  // Five words make 10 bytes. The eleventh byte, 0x99, is half a word and must be dropped, so both
  // sizes yield the same write: 2 bytes of address, then (10 - 2) / 2 = 4 values.
  for (std::size_t size : {10u, 11u}) {
    host.clear();
    auto input = words_input({0x0301, 1, 0xFFFF, 0x8000, 42});
    input.resize(size, 0x99);
    std::vector<unsigned char> output(4);
    int length = 0;
    EXPECT_EQ(0, io_control(210, input, 0, output, length)) << size;
    const auto writes = host.calls(CallKind::kWriteRegisters);
    ASSERT_EQ(1u, writes.size());
    EXPECT_EQ(0x0301, writes[0].address);
    EXPECT_EQ(4, writes[0].count);
    EXPECT_EQ((std::vector<unsigned short>{1, 0xFFFF, 0x8000, 42}), writes[0].words);
    EXPECT_EQ(210, writes[0].tab);
    EXPECT_EQ(0, reply({16, 4}));
    EXPECT_EQ(1, write_result());
  }
}

// Two channels have answered when the write is issued, so the round is left unfinished. The reply
// to the write must not be taken for readings or set off the next read, and the next refresh
// starts again at the first channel's address, 0x0101, instead of resuming.
TEST_F(ControlCodes, WriteInTheMiddleOfARoundEndsIt) {
  const auto readings = harness::distinct_readings();
  device->RefreshStatus();
  reply({readings[0].begin(), readings[0].end()});
  reply({readings[1].begin(), readings[1].end()});
  std::vector<unsigned char> output(4);
  int length = 0;
  io_control(206, words_input({0x0105, 7}), 0, output, length);
  host.clear();
  reply({7});
  EXPECT_EQ(std::vector<CallKind>{CallKind::kReset}, host.kinds()) << "no read, no round end";
  device->RefreshStatus();
  EXPECT_EQ(0x0101, host.calls(CallKind::kRead).back().address);
}

// The length is kept apart from the bytes because some cases make them disagree, such as four
// bytes announced as -1. Null has its own flag since the data pointer of an empty vector need not
// be null.
struct RefusedInput {
  int code;
  std::vector<unsigned char> input;
  bool null_input;
  int length;
};

// Writes need an address and at least one value, and no request may read
// past the caller's buffer.
TEST_F(ControlCodes, InputsTooShortOrMissingAreRefusedBeforeAnyEffect) {
  // Four bytes are the least a write can use: two of address and two of value. Three bytes hold
  // only half a value, and a null input is refused however plausible its length, as with 210 and
  // 12.
  const RefusedInput cases[] = {
      {206, {1, 2, 3}, false, 3},   {206, {}, false, 0},          {210, {1, 2, 3}, false, 3},
      {210, {1, 2}, false, 2},      {206, {}, true, 4},           {210, {}, true, 12},
      {310, {}, true, 2},           {320, {}, true, 2},           {206, {1, 2, 3, 4}, false, -1},
      {310, {'{', '}'}, false, -2}, {320, {'{', '}'}, false, -2},
  };
  // One reply leaves the round waiting on its next read, under tag 12. A refused request that
  // changed the tag would cut that round short, so the tag is checked after every case.
  device->RefreshStatus();
  reply(std::vector<unsigned short>(10, 5));
  ASSERT_EQ(12, device->tab_);
  for (const auto& c : cases) {
    host.clear();
    std::vector<unsigned char> output(4, 0xAA);
    int length = -9;
    const void* input = c.null_input ? nullptr : c.input.data();
    EXPECT_EQ(-1, device->DeviceIoControl(c.code, input, c.length, output.data(), 4, length))
        << c.code << " with " << c.length << " bytes";
    EXPECT_TRUE(host.calls().empty()) << c.code;
    EXPECT_EQ(12, device->tab_) << "the round in progress goes on";
    EXPECT_EQ(-9, length);
  }
  // No refused write reached the port, so there is still no write result to report.
  EXPECT_EQ(-1, write_result());
}

TEST_F(ControlCodes, TextExportFitsExactlyOrReportsTheLengthNeeded) {
  run_round();
  const std::string text = export_view();
  ASSERT_EQ('\n', text.back());
  const int size = static_cast<int>(text.size());

  // Eight spare bytes lie beyond the capacity announced below, so that a write past it would show.
  // One byte short, the export writes nothing at all and gives only the length needed; no partial
  // text is handed out.
  std::vector<unsigned char> output(size + 8, 0xAA);
  int length = 0;
  EXPECT_EQ(-1, io_control(801, {}, size - 1, output, length));
  EXPECT_EQ(size, length);
  EXPECT_EQ(std::vector<unsigned char>(size + 8, 0xAA), output);

  length = 0;
  EXPECT_EQ(0, io_control(801, {}, size, output, length));
  EXPECT_EQ(size, length);
  EXPECT_EQ(text, std::string(output.begin(), output.begin() + size));
  // The length covers the text and its final newline but no terminating zero: the byte right after
  // it keeps its fill.
  EXPECT_EQ(0xAA, output[size]);

  length = 0;
  EXPECT_EQ(-1, device->DeviceIoControl(801, nullptr, 0, nullptr, size, length))
      << "no buffer holds nothing";
  EXPECT_EQ(size, length);
}

TEST_F(ControlCodes, TextExportParsesBackToTheView) {
  const auto readings = harness::distinct_readings();
  run_round(readings);
  Json::Value view;
  ASSERT_TRUE(Json::Reader().parse(export_view(), view));
  // 16 channels of 10 points each, plus the update time, make 161 members.
  EXPECT_EQ(161u, view.size());
  // The division is done in float and only then widened, as in the view. Dividing in double would
  // give slightly different digits and fail the exact comparison. Indexes start at 0, so [6][2] is
  // channel 7, point 3.
  EXPECT_EQ(static_cast<double>(static_cast<float>(readings[6][2]) / 100.0f),
            view["通道7温度3"].asDouble());
  EXPECT_EQ("2024-3-5 7:4:9", view["更新时间"].asString());
}

TEST_F(ControlCodes, AddressExportHandsOutTheLiveView) {
  std::vector<unsigned char> output(sizeof(void*) + 4, 0xAA);
  int length = 0;
  const int pointer = static_cast<int>(sizeof(void*));
  EXPECT_EQ(-1, io_control(803, {}, pointer - 1, output, length));
  EXPECT_EQ(pointer, length);
  EXPECT_EQ(0xAA, output[0]);

  auto readings = harness::distinct_readings();
  run_round(readings);
  length = 0;
  EXPECT_EQ(0, io_control(803, {}, pointer, output, length));
  EXPECT_EQ(pointer, length);
  // The address is copied out bytewise because a byte buffer promises no alignment for a pointer.
  const Json::Value* view;
  std::memcpy(&view, output.data(), sizeof view);
  EXPECT_EQ(161u, view->size());
  EXPECT_EQ(export_view_json(), *view);

  // The second round is read through the address obtained before it, so the view must be updated
  // in place: replacing the object would leave the collector with a stale pointer. The reading 1
  // becomes 0.01 in float, which widened to double is the long number below.
  fake_clock::advance(5);
  readings[0][0] = 1;
  run_round(readings);
  EXPECT_EQ(0.0099999997764825821, (*view)["通道1温度1"].asDouble());
}

// The collector reads the address as one native pointer: 4 bytes on the
// board, with nothing written past them.
TEST_F(ControlCodes, AddressExportIsOneNativePointerWide) {
  // The buffer is larger than a pointer on purpose: with 8-byte pointers the last 8 bytes must
  // keep their fill, with 4-byte pointers the last 12.
  std::vector<unsigned char> output(16, 0xAA);
  int length = 0;
  ASSERT_EQ(0, io_control(803, {}, 16, output, length));
  EXPECT_EQ(static_cast<int>(sizeof(void*)), length);
#if defined(__arm__)
  EXPECT_EQ(4, length);
#endif
  EXPECT_EQ(std::vector<unsigned char>(16 - sizeof(void*), 0xAA),
            std::vector<unsigned char>(output.begin() + sizeof(void*), output.end()));
}

TEST_F(ControlCodes, JsonRequestsAreScreenedThenPassedOnUnchanged) {
  // A distinctive result shows that the return value is the framework's own. The caller's length,
  // 3, is also passed on as it came, whereas the codes outside this group have it set to 4 first.
  host.io_control_result = 17;
  const auto request = text_input("{}");
  std::vector<unsigned char> output(16, 0xAA);
  int length = 3;
  EXPECT_EQ(17, io_control(310, request, 16, output, length));
  const auto passed = host.calls(CallKind::kIoControl);
  ASSERT_EQ(1u, passed.size());
  EXPECT_EQ(310, passed[0].code);
  EXPECT_EQ(2, passed[0].input_length);
  EXPECT_EQ(16, passed[0].output_capacity);
  EXPECT_EQ(3, passed[0].output_length);
  EXPECT_EQ(request, passed[0].bytes);
  EXPECT_EQ(310, device->tab_);
  EXPECT_EQ(1u, host.count(CallKind::kOpenPort));
}

TEST_F(ControlCodes, TextThatIsNotJsonIsRefusedAfterTheTagIsSet) {
  // Unlike a null input or a negative length, text that fails to parse, the empty text included,
  // is refused only after the tag is set and the port opened. The framework is not called, and
  // length and buffer stay untouched.
  for (const std::string text : {"", "   ", "{\"signal_id\": ", "nonsense"}) {
    host.clear();
    std::vector<unsigned char> output(8, 0xAA);
    int length = 5;
    EXPECT_EQ(-1, io_control(310, text_input(text), 8, output, length)) << "'" << text << "'";
    EXPECT_EQ(5, length);
    EXPECT_EQ(std::vector<unsigned char>(8, 0xAA), output);
    EXPECT_EQ(std::vector<CallKind>{CallKind::kOpenPort}, host.kinds());
    EXPECT_EQ(310, device->tab_);
  }
}

TEST_F(ControlCodes, ModelFileModeLetsRequest320ThroughUnscreened) {
  struct Case {
    int mode;
    int result;
  };
  host.io_control_result = 0;
  for (const Case c : {Case{1, 0}, Case{2, -1}, Case{3, -1}}) {
    select_mode(c.mode);
    std::vector<unsigned char> output(4);
    int length = 0;
    EXPECT_EQ(c.result, io_control(320, text_input("not json"), 4, output, length))
        << "mode " << c.mode;
    // This count has to come before the valid request below, which adds a call of its own. That
    // request succeeds in all three modes, so the refusals in modes 2 and 3 are due to the text
    // and not to the code.
    EXPECT_EQ(c.result == 0 ? 1u : 0u, host.count(CallKind::kIoControl)) << "mode " << c.mode;
    EXPECT_EQ(320, device->tab_);
    EXPECT_EQ(0, io_control(320, text_input("{\"signal_id\":\"x\"}"), 4, output, length));
  }
}

TEST_F(ControlCodes, OtherCodesCarryTheWriteResultToTheFramework) {
  std::vector<unsigned char> output(4);
  int length = 0;
  io_control(206, words_input({0x0105, 9}), 0, output, length);
  // The write sent 9 and the echo says 8, so the result becomes 3. Every code in the loop must
  // find that same 3: reading the result does not use it up.
  reply({8});
  host.io_control_result = 23;
  for (int code : {802, 0, 207, 1000, -1}) {
    host.clear();
    std::vector<unsigned char> buffer(8, 0xAA);
    length = -1;
    EXPECT_EQ(23, io_control(code, {}, 8, buffer, length)) << code;
    const auto passed = host.calls(CallKind::kIoControl);
    ASSERT_EQ(1u, passed.size());
    EXPECT_EQ(code, passed[0].code);
    EXPECT_EQ(4, passed[0].output_length) << "length 4 when the framework is called";
    ASSERT_TRUE(passed[0].prefilled_result.has_value());
    EXPECT_EQ(3, *passed[0].prefilled_result) << "the refused write's result";
    EXPECT_EQ(4, length);
  }

  host.clear();
  // The result needs four bytes. With three, or with no buffer, nothing is prefilled and the
  // length is 0, but the request still goes to the framework.
  std::vector<unsigned char> small(3, 0xAA);
  length = -1;
  io_control(802, {}, 3, small, length);
  EXPECT_EQ(0, length);
  EXPECT_EQ(std::vector<unsigned char>(3, 0xAA), small);
  length = -1;
  device->DeviceIoControl(802, nullptr, 0, nullptr, 8, length);
  EXPECT_EQ(0, length) << "no buffer holds nothing";
  EXPECT_EQ(8, host.calls(CallKind::kIoControl).back().output_capacity)
      << "capacity passed on unchanged";
}

TEST_F(ControlCodes, FrameworkMayOverwriteThePrefilledResult) {
  // The hook runs after the driver has prefilled the buffer, so its two bytes and its length of 2
  // must survive: the driver may not restore its own result afterwards.
  host.on_io_control = [](int, void* output, int, int& length) {
    std::memcpy(output, "OK", 2);
    length = 2;
  };
  std::vector<unsigned char> output(4);
  int length = 0;
  io_control(900, {}, 4, output, length);
  EXPECT_EQ(2, length);
  EXPECT_EQ('O', output[0]);
}

}  // namespace
