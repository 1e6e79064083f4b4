/*
 * Exercises byte input and output through a chain of channels, alone and under a stream with a
 * rider. A stream call goes to the rider, then to the topmost channel and down through any filter
 * to the memory or file at the bottom, and the byte count comes back the same way. Ownership runs
 * downward, so deleting a stream or a top channel deletes what hangs below it; the two channels
 * defined here count their deletions to prove that. Failures are thrown as Errors values, which a
 * helper turns into results to compare.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "framework/stream.h"
#include "support/test_support.h"

namespace zel {
namespace {

// A bottom channel over memory that counts its own deletion.
class MemoryChannel : public TLChannel {
 public:
  // The counter is borrowed and may be null; otherwise it must outlive the channel, because the
  // destructor writes through it.
  MemoryChannel(std::vector<std::uint8_t> data, int* deleted)
      : data_(std::move(data)), deleted_(deleted) {}
  ~MemoryChannel() override {
    if (deleted_) ++*deleted_;
  }
  std::int32_t Read(void* buffer, std::int32_t count) override {
    // Clamping to the bytes left keeps the copy inside data_ and makes the end a short count: with
    // 4 bytes held, a request for 10 gives 4 and the next gives 0.
    std::int32_t n = std::min<std::int32_t>(count, std::int32_t(data_.size() - pos_));
    std::memcpy(buffer, data_.data() + pos_, std::size_t(n));
    pos_ += std::size_t(n);
    return n;
  }
  std::int32_t Write(const void*, std::int32_t count) override { return count; }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
  int* deleted_;
};

// A filter channel that adds one to every byte it reads from below.
class PlusOneChannel : public TLChannel {
 public:
  explicit PlusOneChannel(int* deleted) : deleted_(deleted) {}
  ~PlusOneChannel() override {
    if (deleted_) ++*deleted_;
  }
  std::int32_t Read(void* buffer, std::int32_t count) override {
    // Needs a channel attached below. Only the n bytes delivered are changed, so the rest of the
    // caller's buffer stays untouched after a short read.
    std::int32_t n = lower_->Read(buffer, count);
    for (std::int32_t i = 0; i < n; ++i) static_cast<std::uint8_t*>(buffer)[i] += 1;
    return n;
  }
  std::int32_t Write(const void*, std::int32_t count) override { return count; }

 private:
  int* deleted_;
};

// Runs f and returns the Errors value it threw, or 0 if it threw nothing. Exceptions of other
// types pass through and fail the test.
template <class F>
Errors ThrownBy(F&& f) {
  try {
    f();
  } catch (Errors e) {
    return e;
  }
  return Errors(0);
}

std::string MakeFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  std::string path = zeltest::TempPath(name);
  zeltest::WriteFile(path, bytes);
  return path;
}

// Each byte equals its own offset (modulo 256), so a value read back shows the position it came
// from.
std::vector<std::uint8_t> Counting(int n) {
  std::vector<std::uint8_t> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[std::size_t(i)] = std::uint8_t(i);
  return v;
}

TEST(ChannelTest, BaseChannelChecksArgumentsAndMode) {
  TLChannel channel;
  std::uint8_t b[4];
  EXPECT_EQ(ThrownBy([&] { channel.Read(b, 1); }), errChannelRead);  // mode 0
  EXPECT_EQ(ThrownBy([&] { channel.Write(b, 1); }), errChannelWrite);
  EXPECT_EQ(ThrownBy([&] { channel.Seek(0, seekBegin); }), errNotSupported);
  EXPECT_EQ(ThrownBy([&] { (void)channel.Attach(nullptr); }), errNoInnerChannel);
  channel.Open(modeRead);  // without a lower channel the mode stays 0
  EXPECT_EQ(channel.Mode(), 0u);
  EXPECT_EQ(channel.Close(), 0);
}

TEST(ChannelTest, FileChannelReadSeekAndEnd) {
  std::string path = MakeFile("channel.bin", Counting(40));
  TLFileChannel file;
  file.SetFileName(path.c_str());
  std::uint8_t b[64];
  EXPECT_EQ(ThrownBy([&] { file.Read(b, 1); }), errNotOpen);
  EXPECT_EQ(ThrownBy([&] { file.Close(); }), errNotOpen);
  file.Open(modeRead);
  // The position can be traced from here: 18, then 20 after two bytes, 21 after the relative seek,
  // and 40 - 4 = 36 from the end. The refused origin 3 must not move it, since the next read still
  // finds 4 bytes.
  EXPECT_EQ(file.Seek(18, seekBegin), 18);
  ASSERT_EQ(file.Read(b, 2), 2);
  EXPECT_EQ(b[0], 18);
  EXPECT_EQ(file.Seek(1, seekCurrent), 21);
  EXPECT_EQ(file.Seek(-4, seekEnd), 36);
  EXPECT_EQ(ThrownBy([&] { file.Seek(0, 3); }), errBadParameter);
  EXPECT_EQ(file.Read(b, 10), 4);  // short at the end, no error
  EXPECT_EQ(file.Read(b, 10), 0);
  EXPECT_EQ(file.Read(b, 0), 0);
  EXPECT_EQ(file.Close(), 0);
}

TEST(ChannelTest, ReadsManySmallPiecesInOrder) {
  // Crosses the internal buffer's size with one-byte and odd-sized reads.
  std::vector<std::uint8_t> data(200000);
  // The i / 251 term breaks the 256-byte period of i * 7: offsets 0 and 256 hold 0 and 1, so a
  // block skipped or repeated by a buffer refill shows up.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7 + i / 251);
  std::string path = MakeFile("pieces.bin", data);
  TLFileChannel file;
  file.SetFileName(path.c_str());
  file.Open(modeRead);
  std::vector<std::uint8_t> got;
  std::uint8_t b[70000];
  for (int step = 0; got.size() < data.size(); ++step) {
    // If reads come back full, two rounds of 1, 333 and 70000 deliver 140668 bytes, and the last
    // read of the third round gets the remaining 58998.
    std::int32_t want = step % 3 == 0 ? 1 : step % 3 == 1 ? 333 : 70000;
    std::int32_t n = file.Read(b, want);
    // Must stop the test at once: a read of 0 would leave got unchanged and the loop would never
    // end.
    ASSERT_GT(n, 0);
    got.insert(got.end(), b, b + n);
  }
  EXPECT_EQ(got, data);
}

TEST(ChannelTest, OpenFailuresAndCreate) {
  TLFileChannel missing;
  missing.SetFileName(zeltest::TempPath("does-not-exist").c_str());
  EXPECT_EQ(ThrownBy([&] { missing.Open(modeRead); }), errOpen);

  std::string path = MakeFile("cut.bin", Counting(10));
  TLFileChannel writer;
  writer.SetFileName(path.c_str());
  writer.Open(modeWrite | modeCreate);  // cuts to length 0
  EXPECT_EQ(writer.Close(), 0);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  std::string created = zeltest::TempPath("created.bin");
  TLFileChannel maker;
  maker.SetFileName(created.c_str());
  // No file exists under this name yet, so here the same mode has to create one rather than cut
  // it.
  maker.Open(modeWrite | modeCreate);
  EXPECT_EQ(maker.Write("abc", 3), 3);
  EXPECT_EQ(maker.Close(), 0);
  EXPECT_EQ(zeltest::ReadFile(created).size(), 3u);
}

TEST(ChannelTest, LongNamesOpenTheNamedFileOrFail) {
  // A path well over 255 characters is opened whole, never cut short.
  std::string dir = zeltest::TempDir();
  // Each pass adds 61 characters and one directory level, because create_directory makes only the
  // last component. The 60-character names stay short enough for the file system while the whole
  // path grows long.
  while (dir.size() < 300) {
    dir += "/" + std::string(60, 'd');
    std::filesystem::create_directory(dir);
  }
  std::string path = dir + "/file.bin";
  zeltest::WriteFile(path, Counting(5));
  TLFileChannel file;
  file.SetFileName(path.c_str());
  file.Open(modeRead);
  std::uint8_t b[8];
  EXPECT_EQ(file.Read(b, 8), 5);

  TLFileChannel tooLong;
  tooLong.SetFileName(std::string(5000, 'x').c_str());
  EXPECT_EQ(ThrownBy([&] { tooLong.Open(modeRead); }), errOpen);
}

TEST(ChannelTest, DeletingTheTopDeletesTheChain) {
  int deleted = 0;
  auto top = std::make_unique<PlusOneChannel>(&deleted);
  // Attach takes ownership of the new lower channel and returns the one it replaces, here none. It
  // also sets the link back up, which the next check follows.
  auto previous = top->Attach(std::make_unique<MemoryChannel>(Counting(4), &deleted));
  EXPECT_EQ(previous, nullptr);
  EXPECT_EQ(top->Lower()->Upper(), top.get());
  top.reset();
  // Both channels share the counter, so 2 means each was deleted exactly once.
  EXPECT_EQ(deleted, 2);
}

TEST(ChannelTest, DeletingTheTopChannelClosesTheFile) {
  std::string path = MakeFile("closed.bin", Counting(4));
  auto top = std::make_unique<PlusOneChannel>(nullptr);
  auto file = std::make_unique<TLFileChannel>();
  file->SetFileName(path.c_str());
  (void)top->Attach(std::move(file));
  top->Open(modeRead);  // travels down to the file
  std::uint8_t b[4];
  EXPECT_EQ(top->Read(b, 4), 4);
  EXPECT_EQ(b[3], 4);
  // There is no Close call before this, so deleting the chain while the file is open has to
  // release it.
  top.reset();
  // The descriptor was released: the file can be removed and nothing leaks
  // (the sanitizer builds report leaks).
  EXPECT_TRUE(std::filesystem::remove(path));
}

TEST(StreamTest, RiderAndChannelOrderDoNotMatter) {
  // Declared before the streams so that it is still alive when their channels are destroyed at the
  // end of the test.
  int deleted = 0;
  TLRAStream a;
  (void)a.SetRider(std::make_unique<TLRARider>());
  a.SetChannel(std::make_unique<MemoryChannel>(Counting(4), &deleted));
  EXPECT_EQ(a.Rider()->Channel(), a.Channel());

  TLRAStream b;
  b.SetChannel(std::make_unique<MemoryChannel>(Counting(4), &deleted));
  (void)b.SetRider(std::make_unique<TLRARider>());
  EXPECT_EQ(b.Rider()->Channel(), b.Channel());
}

TEST(StreamTest, SecondChannelGoesOnTop) {
  // The inner scope destroys the stream before the count is checked.
  int deleted = 0;
  {
    TLRAStream stream;
    (void)stream.SetRider(std::make_unique<TLRider>());
    stream.SetChannel(std::make_unique<MemoryChannel>(Counting(4), &deleted));
    // The second channel is stacked on the first, not swapped for it: stored bytes 0 to 3 come out
    // as 1 to 4, and the rider must now point at the new top.
    stream.SetChannel(std::make_unique<PlusOneChannel>(&deleted));
    std::uint8_t b[4];
    ASSERT_EQ(stream.Read(b, 4), 4);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[3], 4);
    EXPECT_EQ(stream.Rider()->Channel(), stream.Channel());
    // Exchanging the rider hands the old one back and keeps the channel.
    auto old = stream.SetRider(std::make_unique<TLRARider>());
    EXPECT_NE(old, nullptr);
    EXPECT_EQ(stream.Rider()->Channel(), stream.Channel());
  }
  EXPECT_EQ(deleted, 2);  // the stream deleted both channels
}

TEST(StreamTest, FailuresWithoutRiderOrChannel) {
  TLRAStream stream;
  TLBaseStream base;
  std::uint8_t b[4];
  EXPECT_EQ(ThrownBy([&] { stream.Open(modeRead); }), errStreamOpen);
  EXPECT_EQ(ThrownBy([&] { stream.Close(); }), errStreamClose);
  EXPECT_EQ(ThrownBy([&] { stream.Read(b, 1); }), errStreamRead);
  EXPECT_EQ(ThrownBy([&] { stream.Write(b, 1); }), errStreamWrite);
  EXPECT_EQ(ThrownBy([&] { stream.Seek(0, seekBegin); }), errStreamSeek);
  // A base stream refuses to seek whatever it holds, whereas the seeking stream above fails only
  // for want of a rider. The two codes keep these cases apart, as they do for the two riders
  // below.
  EXPECT_EQ(ThrownBy([&] { base.Seek(0, seekBegin); }), errNotSupported);
  EXPECT_EQ(ThrownBy([&] { (void)stream.SetRider(nullptr); }), errStreamArgument);
  EXPECT_EQ(ThrownBy([&] { stream.SetChannel(nullptr); }), errStreamArgument);

  TLRider rider;
  TLRARider seeker;
  EXPECT_EQ(ThrownBy([&] { rider.SetChannel(nullptr); }), errRiderChannel);
  EXPECT_EQ(ThrownBy([&] { rider.Open(modeRead); }), errRiderOpen);
  EXPECT_EQ(ThrownBy([&] { rider.Close(); }), errRiderClose);
  EXPECT_EQ(ThrownBy([&] { rider.Read(b, 1); }), errRiderRead);
  EXPECT_EQ(ThrownBy([&] { rider.Write(b, 1); }), errRiderWrite);
  EXPECT_EQ(ThrownBy([&] { rider.ReadLong(b); }), errRiderRead);
  EXPECT_EQ(ThrownBy([&] { rider.WriteByte(1); }), errRiderWrite);
  EXPECT_EQ(ThrownBy([&] { rider.Seek(0, seekBegin); }), errNotSupported);
  EXPECT_EQ(ThrownBy([&] { seeker.Seek(0, seekBegin); }), errRiderSeek);
}

TEST(StreamTest, SeekNeedsASeekingRider) {
  std::string path = MakeFile("seek.bin", Counting(30));
  TLRAStream stream;
  (void)stream.SetRider(std::make_unique<TLRider>());
  auto file = std::make_unique<TLFileChannel>();
  file->SetFileName(path.c_str());
  stream.SetChannel(std::move(file));
  stream.Open(modeRead);
  // The stream can seek, but the plain rider cannot, so the refusal comes from the rider.
  // Exchanging it while the file is open makes the same channel seekable without reopening.
  EXPECT_EQ(ThrownBy([&] { stream.Seek(5, seekBegin); }), errNotSupported);
  (void)stream.SetRider(std::make_unique<TLRARider>());
  EXPECT_EQ(stream.Seek(18, seekBegin), 18);
  std::uint8_t b[4];
  ASSERT_EQ(stream.Read(b, 1), 1);
  EXPECT_EQ(b[0], 18);
  EXPECT_EQ(stream.Read(b, 0), 0);
  // A zero count is a valid empty read, but a negative count or a null buffer raises the rider's
  // own read error.
  EXPECT_EQ(ThrownBy([&] { stream.Read(b, -1); }), errRiderRead);
  EXPECT_EQ(ThrownBy([&] { stream.Read(nullptr, 1); }), errRiderRead);
}

TEST(StreamTest, RiderMovesLongsAndBytesLittleEndian) {
  std::string path = zeltest::TempPath("longs.bin");
  {
    TLRAStream stream;
    (void)stream.SetRider(std::make_unique<TLRARider>());
    auto file = std::make_unique<TLFileChannel>();
    file->SetFileName(path.c_str());
    stream.SetChannel(std::move(file));
    stream.Open(modeWrite | modeCreate);
    // The lowest byte goes out first, giving 1, 2, 3, 4. WriteByte then keeps only the low eight
    // bits of 0x1FF, so 0xFF follows and the count is 1.
    EXPECT_EQ(stream.Rider()->WriteLong(0x04030201u), 4);
    EXPECT_EQ(stream.Rider()->WriteByte(0x1FF), 1);
    stream.Close();
  }
  EXPECT_EQ(zeltest::ReadFile(path), (std::vector<std::uint8_t>{1, 2, 3, 4, 0xFF}));
}

}  // namespace
}  // namespace zel
