/*
 * Checks how UnwrapRaw turns a nested protobuf into the content an event exposes. The UnwrapRaw
 * cases build a raw message and mostly pass it through Unwrapped, which stores it as RawMessage
 * and runs the unwrapping. They then compare the flags, the resulting Message and
 * Info.DeviceSentMeta with the wrappers that were put in. The last case covers MessageText, which
 * picks the text out of an unwrapped message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "types/events/message.h"

namespace events {
namespace {

using WAWebProtobufsE2E::FutureProofMessage;
using E2E = WAWebProtobufsE2E::Message;

// The tests fill this by position, so the member order must match the brace lists passed to
// ExpectFlags.
struct Flags {
  bool ephemeral, viewOnce, viewOnceV2, viewOnceV2Ext, docCaption, lottie, edit;
};

void ExpectFlags(const Message& m, Flags f) {
  EXPECT_EQ(m.IsEphemeral, f.ephemeral);
  EXPECT_EQ(m.IsViewOnce, f.viewOnce);
  EXPECT_EQ(m.IsViewOnceV2, f.viewOnceV2);
  EXPECT_EQ(m.IsViewOnceV2Extension, f.viewOnceV2Ext);
  EXPECT_EQ(m.IsDocumentWithCaption, f.docCaption);
  EXPECT_EQ(m.IsLottieSticker, f.lottie);
  EXPECT_EQ(m.IsEdit, f.edit);
}

// Takes the message by value and moves that copy into the event, so a caller's own raw object
// stays intact and can still be compared afterwards.
Message Unwrapped(E2E raw) {
  Message evt;
  evt.RawMessage = std::make_shared<const E2E>(std::move(raw));
  evt.UnwrapRaw();
  return evt;
}

TEST(UnwrapRawTest, ViewOnceV2HoldingEditYieldsEditedContent) {
  E2E raw;
  raw.mutable_viewoncemessagev2()->mutable_message()->mutable_editedmessage()->mutable_message()
      ->set_conversation("edited text");
  // Serialised before unwrapping, to show later that peeling the wrappers did not change the raw
  // bytes.
  const std::string encoded = raw.SerializeAsString();
  Message evt = Unwrapped(raw);
  // A V2 wrapper raises the plain view-once flag too: viewOnce and viewOnceV2 are both true
  // although viewoncemessage was not set.
  ExpectFlags(evt, {false, true, true, false, false, false, true});
  ASSERT_NE(evt.Message, nullptr);
  EXPECT_EQ(evt.Message->conversation(), "edited text");
  EXPECT_FALSE(evt.Message->has_editedmessage());
  // The raw message is left exactly as decrypted.
  EXPECT_EQ(evt.RawMessage->SerializeAsString(), encoded);
  EXPECT_FALSE(evt.Info.DeviceSentMeta.has_value());
}

// Wrappers are peeled in a fixed order, with the edit after the ephemeral one. An ephemeral
// wrapper found inside an edit is therefore not looked at again: its flag stays false and the
// content keeps it.
TEST(UnwrapRawTest, EphemeralInsideEditStaysWrapped) {
  E2E raw;
  raw.mutable_editedmessage()->mutable_message()->mutable_ephemeralmessage()->mutable_message()
      ->set_conversation("inner");
  Message evt = Unwrapped(raw);
  ExpectFlags(evt, {false, false, false, false, false, false, true});
  ASSERT_NE(evt.Message, nullptr);
  EXPECT_TRUE(evt.Message->has_ephemeralmessage());
  EXPECT_EQ(evt.Message->ephemeralmessage().message().conversation(), "inner");
}

// The reverse nesting follows the peeling order, so both layers come off and both flags are set.
TEST(UnwrapRawTest, EditInsideEphemeralIsUnwrappedBothWays) {
  E2E raw;
  raw.mutable_ephemeralmessage()->mutable_message()->mutable_editedmessage()->mutable_message()
      ->set_conversation("inner");
  Message evt = Unwrapped(raw);
  ExpectFlags(evt, {true, false, false, false, false, false, true});
  EXPECT_EQ(evt.Message->conversation(), "inner");
}

// Nests all the wrappers, outermost first, in the order UnwrapRaw peels them. One pass must reach
// the innermost text and set all seven flags.
TEST(UnwrapRawTest, EveryWrapperInOrderWithDeviceSentMeta) {
  E2E raw;
  auto* dsm = raw.mutable_devicesentmessage();
  dsm->set_destinationjid("123@s.whatsapp.net");
  dsm->set_phash("2:abc");
  E2E* cur = dsm->mutable_message();
  using Step = std::function<FutureProofMessage*(E2E*)>;
  const Step steps[] = {
      [](E2E* m) { return m->mutable_ephemeralmessage(); },
      [](E2E* m) { return m->mutable_viewoncemessage(); },
      [](E2E* m) { return m->mutable_viewoncemessagev2(); },
      [](E2E* m) { return m->mutable_viewoncemessagev2extension(); },
      [](E2E* m) { return m->mutable_lottiestickermessage(); },
      [](E2E* m) { return m->mutable_documentwithcaptionmessage(); },
      [](E2E* m) { return m->mutable_editedmessage(); },
  };
  // Each step adds a wrapper to the current message and moves cur to that wrapper's inner message,
  // so after the loop cur is the innermost one.
  for (const auto& step : steps) cur = step(cur)->mutable_message();
  cur->mutable_extendedtextmessage()->set_text("deep");

  Message evt = Unwrapped(raw);
  ExpectFlags(evt, {true, true, true, true, true, true, true});
  EXPECT_EQ(MessageText(*evt.Message), "deep");
  ASSERT_TRUE(evt.Info.DeviceSentMeta.has_value());
  EXPECT_EQ(evt.Info.DeviceSentMeta->DestinationJID, "123@s.whatsapp.net");
  EXPECT_EQ(evt.Info.DeviceSentMeta->Phash, "2:abc");
}

// A wrapper counts only if it holds an inner message. Here both wrappers are present without one,
// so no flag or metadata is set and the outer conversation remains the content.
TEST(UnwrapRawTest, WrappersWithoutInnerMessageAreLeftAlone) {
  E2E raw;
  raw.mutable_devicesentmessage()->set_destinationjid("x@s.whatsapp.net");
  raw.mutable_ephemeralmessage();  // present but empty
  raw.set_conversation("outer");
  Message evt = Unwrapped(raw);
  ExpectFlags(evt, {false, false, false, false, false, false, false});
  EXPECT_FALSE(evt.Info.DeviceSentMeta.has_value());
  // Compares pointers, not contents: with nothing to peel, Message shares the object of
  // RawMessage.
  EXPECT_EQ(evt.Message.get(), evt.RawMessage.get());

  // Without a raw message UnwrapRaw must return quietly and leave Message null.
  Message none;
  none.UnwrapRaw();
  EXPECT_EQ(none.Message, nullptr);
}

// The inner message decides whether the metadata exists; unset fields simply read as empty
// strings.
TEST(UnwrapRawTest, DeviceSentMetaDefaultsToEmptyTexts) {
  E2E raw;
  raw.mutable_devicesentmessage()->mutable_message()->set_conversation("hi");
  Message evt = Unwrapped(raw);
  ASSERT_TRUE(evt.Info.DeviceSentMeta.has_value());
  EXPECT_EQ(evt.Info.DeviceSentMeta->DestinationJID, "");
  EXPECT_EQ(evt.Info.DeviceSentMeta->Phash, "");
  EXPECT_EQ(evt.Message->conversation(), "hi");
}

// The inner message lives inside the raw one, so the pointer kept here must keep its storage alive
// after the event is destroyed.
TEST(UnwrapRawTest, UnwrappedMessageOutlivesTheEvent) {
  std::shared_ptr<const E2E> inner;
  {
    E2E raw;
    raw.mutable_ephemeralmessage()->mutable_message()->set_conversation("kept");
    Message evt = Unwrapped(raw);
    inner = evt.Message;
  }
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->conversation(), "kept");
}

// With both fields set, conversation wins over the extended text; with neither, the result is
// empty.
TEST(MessageTextTest, ConversationOrExtendedText) {
  E2E m;
  EXPECT_EQ(MessageText(m), "");
  m.mutable_extendedtextmessage()->set_text("ext");
  EXPECT_EQ(MessageText(m), "ext");
  m.set_conversation("conv");
  EXPECT_EQ(MessageText(m), "conv");
}

}  // namespace
}  // namespace events
