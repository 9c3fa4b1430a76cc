// The seed inputs of the AMF, data-item, parser, client, media and test server fuzz targets,
// built from the byte tables the tests use (tests/support/WireBytes.h). The parser
// and the client take the same input, so they share their seeds. A corpus folder
// may hold more seeds than these (kept by hand); the writer leaves them alone.
//
//   seed_writer --write CORPUS_DIR   writes CORPUS_DIR/{amf,dataitem,parser,client,media,testserver}/...
//   seed_writer --check CORPUS_DIR   fails when a file there differs or is missing
//
// ctest runs the check against tests/fuzz/corpus, so the committed seeds stay
// what the tables give; after changing a table, rewrite them with --write.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>

#include "support/Files.h"
#include "support/WireBytes.h"

namespace {

using namespace zorva::testsupport::wire;
using namespace zorva::testsupport::wire::amf0;

using Seeds = std::map<std::string, Bytes>;  // file name -> bytes

// The marker 0x20 with a double: a type the readers must skip or refuse.
Bytes integer(double v) {
  // Takes the bytes `number` builds and overwrites only the first one, so this relies on `number`
  // putting its type marker at index 0; the eight bytes of the double after it stay as `number`
  // wrote them.
  Bytes b = number(v);
  b[0] = 0x20;
  return b;
}

// Each key becomes a file name under the amf folder and each value is the whole content of that
// file, with no framing around the values.
Seeds amfSeeds() {
  Seeds s;
  // A connect request with transaction id 1 and a command object whose fields are all strings,
  // numbers or a boolean.
  s["connect.bin"] = cat({string("connect"), number(1),
                          object({{"app", string("live")},
                                  {"flashVer", string("LNX 9,0,124,2")},
                                  {"tcUrl", string("zorv://127.0.0.1:1935/live")},
                                  {"fpad", boolean(false)},
                                  {"capabilities", number(15)},
                                  {"audioCodecs", number(3191)},
                                  {"videoCodecs", number(252)},
                                  {"videoFunction", number(1)},
                                  {"objectEncoding", number(0)}})});
  s["connect_result.bin"] =
      cat({string("_result"), number(1),
           object({{"fmsVer", string("FMS/3,5,7,7009")}, {"capabilities", number(31)}, {"mode", number(1)}}),
           object({{"level", string("status")},
                   {"code", string("NetConnection.Connect.Success")},
                   {"description", string("Connection succeeded.")},
                   {"objectEncoding", number(0)},
                   {"data", ecmaArray({{"version", string("3,5,7,7009")}})}})});
  // The answer to that connect as a rejection, with a null in the slot where the success answer
  // has its properties object.
  s["connect_rejected.bin"] =
      cat({string("_error"), number(1), kNull,
           object({{"level", string("error")},
                   {"code", string("NetConnection.Connect.Rejected")},
                   {"description", string("[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=needauth")}})});
  // A createStream answer holding nothing but name, id, null and the new stream number.
  s["create_stream_result.bin"] = cat({string("_result"), number(4), kNull, number(1)});
  // The `clientid` field uses `integer`, so the status object carries a value of the skipped or
  // refused type among ordinary ones.
  s["on_status_publish.bin"] = cat({string("onStatus"), number(0), kNull,
                                    object({{"level", string("status")},
                                            {"code", string("NetStream.Publish.Start")},
                                            {"description", string("Publishing live.")},
                                            {"details", string("live")},
                                            {"clientid", integer(7)}})});
  s["on_status_play.bin"] = cat({string("onStatus"), number(0), kNull,
                                 object({{"level", string("status")},
                                         {"code", string("NetStream.Play.Start")},
                                         {"description", string("Started playing.")},
                                         {"isFastPlay", boolean(false)}})});
  // Metadata written as an ECMA array behind two leading strings, the shape a publisher sends.
  s["on_metadata.bin"] = cat({string("@setDataFrame"), string("onMetaData"),
                              ecmaArray({{"duration", number(0)},
                                         {"width", number(1280)},
                                         {"height", number(720)},
                                         {"videodatarate", number(2500)},
                                         {"framerate", number(30)},
                                         {"videocodecid", number(7)},
                                         {"audiodatarate", number(128)},
                                         {"audiosamplerate", number(44100)},
                                         {"audiosamplesize", number(16)},
                                         {"stereo", boolean(true)},
                                         {"audiocodecid", number(10)},
                                         {"encoder", string("Zorva Castrel SDK/1.0.0:1")}})});
  // Covers the rarer types in one object: a date, a strict array holding null and undefined, three
  // levels of nesting ending in a long string, and an XML text.
  s["data_event.bin"] =
      cat({string("onZorvaLatencyBeacon"),
           object({{"sent", date(1767225600.5)},
                   {"seq", number(12)},
                   {"tags", strictArray({string("a"), kNull, kUndefined})},
                   {"nested", object({{"deep", object({{"deeper", ecmaArray({{"k", longString("long")}})}})}})},
                   {"doc", xml("<x/>")}})});
  s["call_with_array.bin"] =
      cat({string("getStreamLength"), number(5), kNull,
           strictArray({number(1), number(2), string("three"), boolean(true), strictArray({})})});
  // An empty key and a key given twice, then an object with no entries at all.
  s["null_keys_and_repeats.bin"] =
      cat({object({{"", number(1)}, {"a", number(2)}, {"a", string("again")}}), object({})});
  return s;
}

// Wraps a number in `depth` layers that alternate between an object with key "d" (even i) and a
// one-item strict array (odd i). With depth 2 the result is strictArray({object({{"d",
// number(1)}})}); with 31 the outermost layer is an object, since the last i is 30.
Bytes nested(int depth) {
  Bytes body = number(1);
  for (int i = 0; i < depth; ++i) body = i % 2 == 0 ? object({{"d", body}}) : strictArray({body});
  return body;
}

// Seeds for the data-item readers; the three event_ entries differ from event_object only in what
// sits before or in place of the object.
Seeds dataItemSeeds() {
  Seeds s;
  s["event_object.bin"] = cat({string("onCue"), object({{"a", number(1)}, {"b", boolean(true)}, {"c", string("x")}})});
  // A number between the event name and its object, so a reader must get past one value before the
  // map.
  s["event_skip_one.bin"] = cat({string("onCue"), number(3), object({{"a", number(1)}})});
  s["event_no_map.bin"] = cat({string("onCue"), number(3)});
  // Starts with a number, so there is no event name to read.
  s["event_no_name.bin"] = cat({number(3), object({{"a", number(1)}})});
  // Same keys as the AMF seed of this name but with `seq` as `integer` and a long string added.
  s["latency_beacon.bin"] =
      cat({string("onZorvaLatencyBeacon"), object({{"sent", date(1767225600.5)},
                                                   {"seq", integer(12)},
                                                   {"tags", strictArray({string("a"), kNull, kUndefined})},
                                                   {"doc", xml("<x/>")},
                                                   {"long", longString("text")}})});
  s["metadata.bin"] = cat(
      {string("onMetaData"), ecmaArray({{"width", number(1280)}, {"height", number(720)}, {"stereo", boolean(true)}})});
  // Dates at zero, negative, huge and NaN values, plus one built with a second argument.
  s["dates.bin"] = cat({date(0), date(-1.5), date(1e300), date(std::numeric_limits<double>::quiet_NaN()),
                        date(1700000000.123456789, 300)});
  // Strings and a key that are not UTF-8: a lone 0xff, a cut sequence, an overlong
  // form, an encoded surrogate.
  s["bad_utf8.bin"] = cat({string("a\xff\xc3"), {0x03}, be(2, 2), {0xe0, 0x80}, string("\xed\xa0\x80"), kObjectEnd});
  // Sixty entries keyed k0 to k59, each holding its own index as a number.
  Entries sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back({"k" + std::to_string(i), number(i)});
  s["sixty_keys.bin"] = object(sixty);
  Bytes fifty;
  // Fifty bare numbers 0 to 49 one after another, with no container around them.
  for (int i = 0; i < 50; ++i) fifty = cat({fifty, number(i)});
  s["fifty_values.bin"] = fifty;
  // 31 layers, as traced for `nested` above.
  s["deep.bin"] = nested(31);
  // An empty file, so the target also runs on no bytes at all.
  s["empty.bin"] = {};
  return s;
}

// Leaves the description out entirely when none is given, as the Publish.Denied status below does,
// rather than writing an empty one.
Bytes statusObject(const char* code, const char* description = nullptr) {
  Entries e = {{"level", string("status")}, {"code", string(code)}};
  if (description != nullptr) e.push_back({"description", string(description)});
  return object(e);
}

// What a server sends after its handshake answer, behind the target's control byte
// (bit 0 play, bit 1 two streams, bits 2-7 the read size in steps of 61 bytes).
Seeds parserSeeds() {
  // The same bytes appear as `start` in testServerSeeds; here they open the transcript and every
  // other multi-message seed.
  const Bytes start = fromHex("28000000160000000000000000000001000000fa000009c4000000fa000009c4");
  const Bytes info =
      cat({fromHex("2800000027000000000000000000000202"), be(1, 8), be(1700000000123, 8), be(4242, 8), be(17, 8)});
  const Bytes window = fromHex("08050200040000000000004c4b40");
  const Bytes windowSmall = fromHex("0805020004000000000000000064");
  const Bytes peerBandwidth = fromHex("08060200050000000000004c4b4002");
  const Bytes pingRequest = fromHex("08040200060000000000000600000007");
  const Bytes pingResponse = fromHex("08040200060000000000000700000002");
  // Answers transaction id 1, the id the parser target says its connect takes.
  const Bytes connectOk = command(
      0, {string("_result"), number(1), object({{"fmsVer", string("FMS/3,5,7,7009")}, {"capabilities", number(31)}}),
          statusObject("NetConnection.Connect.Success", "Connection succeeded.")});
  // The two createStream answers give stream numbers 1 and 2 for ids 2 and 3.
  const Bytes create1 = command(0, {string("_result"), number(2), kNull, number(1)});
  const Bytes create2 = command(0, {string("_result"), number(3), kNull, number(2)});
  const Bytes publishStart = command(
      1, {string("onStatus"), number(0), kNull, statusObject("NetStream.Publish.Start", "Publishing live.")}, 5);
  const Bytes playStart =
      command(1, {string("onStatus"), number(0), kNull, statusObject("NetStream.Play.Start", "Playing.")}, 5);
  // A data message sent on its own, between the status answers and the media.
  const Bytes data = frame(kTypeData, 6, 1, 1000, true,
                           cat({string("onCuePoint"), object({{"name", string("cue")}, {"time", number(1.5)}})}));
  // Three video frames where only the first has the fourth argument true; the last has a five-byte
  // payload and no data after it.
  const Bytes video = cat({frame(kTypeVideo, 8, 1, 1000, true, {0x17, 1, 0, 0, 0, 0xAA}),
                           frame(kTypeVideo, 8, 1, 33, false, {0x27, 1, 0, 0, 0, 0xBB, 0xCC}),
                           frame(kTypeVideo, 8, 1, 300, false, {0x27, 1, 0, 0, 0})});
  const Bytes audio = cat({frame(kTypeAudio, 7, 1, 1000, true, cat({{0xAF, 0x00}, kAacLc44100Stereo})),
                           frame(kTypeAudio, 7, 1, 23, false, {0xAF, 0x01, 0x21, 0x00})});
  // The publish path in the order the target's session expects: window and bandwidth settings,
  // connect answer, stream creation, publish start, then a ping request, data, video and `info`
  // last.
  const Bytes transcript =
      cat({start, window, peerBandwidth, connectOk, create1, publishStart, pingRequest, data, video, info});
  // Reused as the `code` of the redirect seed's object, written without statusObject.
  const Bytes rejected = string("NetConnection.Connect.Rejected");

  Seeds s;
  // Control byte 0x00 gives publish, one stream and reads of 65000 bytes; 0x04 gives control >> 2
  // = 1, so 61-byte reads, and 0x10 gives 4 × 61 = 244.
  s["transcript"] = cat({{0x00}, transcript});
  s["transcript_reads_61"] = cat({{0x04}, transcript});
  s["transcript_reads_244"] = cat({{0x10}, transcript});
  // 0x03 sets bits 0 and 1, so play with two streams, read 65000 bytes at a time.
  s["play_two_streams"] = cat({{0x03}, start, connectOk, create1, create2, playStart, audio, video});
  // The rejection description carries user, salt, challenge and opaque in its query part for the
  // login path to read.
  s["connect_needauth"] =
      cat({{0x00},
           command(0, {string("_error"), number(1), kNull,
                       statusObject("NetConnection.Connect.Rejected",
                                    "[ AccessManager.Reject ] : [ authmod=adobe ] : "
                                    "?reason=needauth&user=alice&salt=Zx9+/w==&challenge=Q1r3&opaque=op4que")})});
  s["connect_authfailed"] = cat({{0x00},
                                 command(0, {string("_error"), number(1), kNull,
                                             statusObject("NetConnection.Connect.Rejected",
                                                          "[ AccessManager.Reject ] : [ authmod=adobe ] : "
                                                          "?reason=authfailed&user=alice")})});
  // A redirect given as a nested `ex` object with a number code and a URL, instead of a status
  // object.
  s["connect_redirect"] =
      cat({{0x00},
           command(0, {string("_error"), number(1), kNull,
                       object({{"code", rejected},
                               {"description", string("moved")},
                               {"ex", object({{"code", number(302)},
                                              {"redirect", string("zorv://edge2.example.net/live")}})}})})});
  // 0x02 gives publish with two streams; the second createStream gets an `_error` and the stream
  // statuses are failures, one with a description made of printf conversion characters.
  s["stream_errors"] =
      cat({{0x02},
           connectOk,
           create1,
           command(0, {string("_error"), number(3), kNull, number(0)}),
           command(1, {string("onStatus"), number(0), kNull, statusObject("NetStream.Publish.Denied")}),
           command(1, {string("onStatus"), number(0), kNull, statusObject("NetStream.Record.Failed", "%s%n")})});
  // 0x08 gives control >> 2 = 2, so reads of 122 bytes. The `_result` for 99 matches none of ids 1
  // to 3 the target leaves waiting, and frame(99, ...) uses a type no other seed here uses.
  s["calls_and_pings"] = cat({{0x08},
                              windowSmall,
                              pingRequest,
                              pingResponse,
                              command(0, {string("onTest"), number(5), kNull, string("arg")}),
                              command(0, {string("_result"), number(3), kNull}),
                              command(0, {string("_result"), number(99), kNull}),
                              frame(4, 2, 0, 0, true, {0, 3, 0, 0, 0, 1, 0, 0, 0x0b, 0xb8}),
                              frame(4, 2, 0, 0, true, {0, 31, 0, 0, 0, 1}),
                              frame(1, 2, 0, 0, true, {0, 0, 16, 0}),
                              frame(3, 2, 0, 0, true, {0, 0, 0, 1}),
                              frame(19, 3, 0, 0, true, {0x00}),
                              frame(17, 3, 0, 0, true, cat({{0x00}, string("onTest"), number(0)})),
                              frame(99, 3, 0, 0, true, {'?'})});
  // Values wider than their fields suggest: 70000 does not fit 16 bits, 1 << 33 does not fit 32
  // bits, and 300 is more than one byte holds.
  s["wide_fields"] = cat({{0x00},
                          frame(kTypeVideo, 5, 70000, uint64_t(1) << 33, true, {0x17, 0x01, 0x00, 0x00, 0x00}),
                          frame(kTypeData, 39, 1, 70000, false, string("x")),
                          frame(kTypeAudio, 4, 1, 5, false, {0xaf, 0x01}),
                          frame(kTypeVideo, 300, 1, 0, true, {0x17})});
  return s;
}

// What a publisher hands over as media: decoder records, parameter sets, an
// Annex-B frame and an ADTS frame (the media target reads each input as all of
// them).
Seeds mediaSeeds() {
  // The media target reads every file as all its formats, so each seed also passes through the
  // readers it was not built for.
  const Bytes avcc = avcC(kSps, kPps);
  Seeds s;
  s["avcc"] = avcc;
  // avcc keeps its first 14 bytes, ending inside the SPS.
  s["avcc_cut"] = Bytes(avcc.begin(), avcc.begin() + 14);  // inside the SPS
  s["sps_start_code"] = annexB(kSps);
  // The three pairs use the standard HEVC NAL types 32, 33 and 34 for the VPS, SPS and PPS they
  // carry.
  s["hvcc"] = hvcC({{32, kHevcVps}, {33, kHevcSps}, {34, kHevcPps}});
  // An IDR and a slice, a 3-byte start code inside the second, a start code at the end.
  s["annexb_frame"] = cat({annexB({0x65, 0xAA, 0xBB}), annexB({0x41, 0xCC, 0x00, 0x00, 0x01, 0x41}), {0, 0, 0, 1}});
  // A single ADTS frame with a four-byte payload.
  s["adts_frame"] = adts(1, 4, 2, {0x21, 0x1A, 0x2B, 0x3C});
  return s;
}

// What a client sends to the test server, behind the target's control byte (bit 0
// login asked, bit 1 after a valid handshake, bit 2 join burst, bits 3-5 the piece
// size).
Seeds testServerSeeds() {
  // The same opening bytes as the parser seeds.
  const Bytes start = fromHex("28000000160000000000000000000001000000fa000009c4000000fa000009c4");
  // Puts `app` both as the app name and at the end of tcUrl, so the login seeds below carry their
  // query in both.
  auto connect = [](const std::string& app) {
    return command(0, {string("connect"), number(1),
                       object({{"app", string(app)}, {"tcUrl", string("zorv://127.0.0.1:1935/" + app)}})});
  };
  const Bytes create = command(0, {string("createStream"), number(2), kNull});
  // Publishes "cam", the name of the player the test-server target sets up, so the media below is
  // relayed to that player.
  const Bytes publish = command(1, {string("publish"), number(3), kNull, string("cam"), string("live")}, 5);
  // Metadata first, then the audio and video decoder configs, a key frame and two more frames, the
  // order a publisher sends them.
  const Bytes media = cat({
      frame(kTypeData, 6, 1, 0, true,
            cat({string("@setDataFrame"), string("onMetaData"), ecmaArray({{"width", number(320)}})})),
      frame(kTypeAudio, 4, 1, 1000, true, cat({{0xAF, 0x00}, kAacLc44100Stereo})),
      frame(kTypeVideo, 5, 1, 1000, true, cat({{0x17, 0x00, 0x00, 0x00, 0x00}, avcC(kSps, kPps)})),
      frame(kTypeVideo, 5, 1, 0, false, {0x17, 0x01, 0x00, 0x00, 0x00, 0x65, 0xAA}),
      frame(kTypeAudio, 4, 1, 23, false, {0xAF, 0x01, 0x21, 0x00}),
      frame(kTypeVideo, 5, 1, 33, false, {0x27, 0x01, 0x00, 0x00, 0x00, 0x41, 0xBB}),
  });
  const Bytes session = cat({start, connect("live"), create, publish, media});
  // After publishing: a second stream played, a ping, a call the server has no command for, then
  // unpublish, delete and close.
  const Bytes ends = cat({
      command(0, {string("createStream"), number(4), kNull}),
      command(2, {string("play"), number(5), kNull, string("cam")}, 8),
      frame(4, 2, 0, 0, true, {0x00, 0x06, 0x00, 0x00, 0x0b, 0xb8}),  // a ping
      command(0, {string("someCall"), number(6), kNull, string("arg")}),
      command(1, {string("FCUnpublish"), number(7), kNull, string("cam")}),
      command(0, {string("deleteStream"), number(8), kNull, number(2)}),
      command(1, {string("closeStream"), number(0), kNull}),
  });

  Seeds s;
  // 0x06 sets bits 1 and 2, valid handshake and join burst, with (0x06 >> 3) & 7 = 0, so pieces of
  // 1 byte.
  s["publish_then_end"] = cat({{0x06}, session, ends});
  // 0x12 gives a valid handshake, no burst and (0x12 >> 3) & 7 = 2, so pieces of 7.
  s["publish_in_pieces_of_7"] = cat({{0x12}, session, ends});
  // 0x2a gives a valid handshake, bit 2 clear and (0x2a >> 3) & 7 = 5, so pieces of 1500; the
  // session is sent without `ends`.
  s["publish_no_burst_in_pieces_of_1500"] = cat({{0x2a}, session});
  // 0x03 makes the server ask for a login, after a valid handshake, in pieces of 1 byte.
  s["login_asked"] = cat({{0x03}, start, connect("live?authmod=adobe&user=alice")});
  s["login_answered"] =
      cat({{0x03}, start, connect("live?authmod=adobe&user=alice&challenge=abcd&response=eHl6&opaque=op4que")});
  // 0x02 sends createStream and publish with no connect before them.
  s["command_before_connect"] = cat({{0x02}, start, create, publish});
  // Reuses the over-wide values from the parser's wide_fields seed, now sent from the client side.
  s["odd_frames"] = cat({{0x02},
                         start,
                         connect("live"),
                         frame(kTypeVideo, 300, 1, 0, true, {0x17}),
                         frame(kTypeAudio, 4, 70000, uint64_t(1) << 33, true, {0xAF, 0x01}),
                         frame(99, 3, 0, 0, true, {'?'})});
  // The first block with a wrong signature, in single bytes.
  Bytes block0(1537, 0x00);
  // Bit 1 of the control byte is clear for this seed, so these bytes are the handshake itself.
  block0[0] = 0x03;
  s["bad_handshake"] = cat({{0x00}, block0});
  return s;
}

}  // namespace

// Both modes need exactly one folder argument; anything else prints the usage line and returns 2,
// apart from the 0 and 1 of a run.
int main(int argc, char** argv) {
  const bool write = argc == 3 && std::strcmp(argv[1], "--write") == 0;
  const bool check = argc == 3 && std::strcmp(argv[1], "--check") == 0;
  if (!write && !check) {
    std::fprintf(stderr, "usage: %s --write|--check CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[2];
  // `parser` and `client` each call parserSeeds(), so both folders get the same names and bytes.
  const std::map<std::string, Seeds> targets = {{"amf", amfSeeds()},       {"dataitem", dataItemSeeds()},
                                                {"parser", parserSeeds()}, {"client", parserSeeds()},
                                                {"media", mediaSeeds()},   {"testserver", testServerSeeds()}};
  int differ = 0;
  for (const auto& [target, seeds] : targets) {
    for (const auto& [name, bytes] : seeds) {
      // Each seed lives at ROOT/target/name, so a name is unique only within its target.
      const auto path = root / target / name;
      if (write) {
        // Creates the target folder on first write and overwrites a seed's file in full; files not
        // named in the tables are neither removed nor read, in either mode.
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      } else if (!std::filesystem::exists(path) || zorva::testsupport::readFile(path) != bytes) {
        std::fprintf(stderr, "%s: not what the tables give (rewrite with --write)\n", path.c_str());
        // Keeps going after a mismatch so one run lists every differing file.
        ++differ;
      }
    }
  }
  // Any mismatch gives 1; write mode always reaches 0 here, since its write calls are not checked.
  return differ == 0 ? 0 : 1;
}
