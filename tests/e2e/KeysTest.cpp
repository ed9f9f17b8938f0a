// Every key of the remote, pressed on the simulated card, decoded by the real plugin and applied
// by the simulated player.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "CaseNames.h"
#include "KeyCases.h"
#include "MessagePump.h"
#include "PluginSession.h"

namespace kestrix::e2e {
namespace {

// Presses the key in the state its case starts from: the player must receive exactly the key's
// messages and end up as the key leads it.
void PressAndCheck(PluginSession& session, const KeyCase& key) {
  session.Player().SetState(key.before);
  const auto received = session.Press(key.word, key.messages.size());
  ASSERT_TRUE(received) << "no press of the key reached the player";
  EXPECT_EQ(*received, key.messages);
  key.check(key.before, session.Player().State());
}

class KeysTest : public ::testing::Test {
 protected:
  CardDevices devices_{kJustTheTuner};
};

// A remote as people own them: on the reference clock, or a few per cent fast or slow.
struct RemoteCase {
  const char* name;
  double clockError;  // -0.05: every bit cell 5 % short (a fast remote)
};

void PrintTo(const RemoteCase& remote, std::ostream* out) { *out << remote.name; }

class RemoteKeysTest : public KeysTest, public ::testing::WithParamInterface<RemoteCase> {};

TEST_P(RemoteKeysTest, EveryKeyReachesThePlayerAsItsMessages) {
  PluginSession session;
  session.SetRemote({GetParam().clockError, 0, 0});
  ASSERT_EQ(session.Start(), 0);
  for (const KeyCase& key : kKeyCases) {
    SCOPED_TRACE(key.name);
    PressAndCheck(session, key);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(session.PluginLosses(), 0) << "presses the plugin lost";
  EXPECT_LT(session.Quit(), 1000ms);
  const SimCardStats stats = CardStats();
  EXPECT_EQ(stats.contractViolations, 0);
  EXPECT_EQ(stats.liveRegistrations, 0);
  EXPECT_EQ(stats.liveObjects, 0);
  RecordProperty("retries", session.Retries());
}

INSTANTIATE_TEST_SUITE_P(Remotes, RemoteKeysTest,
                         ::testing::Values(RemoteCase{"OnClock", 0}, RemoteCase{"Fast5", -0.05},
                                           RemoteCase{"Slow5", 0.05}),
                         testing_support::ByCaseName());

// A remote 2 % fast: the fixed sampling alone read some keys' last cell as the next key's (stop
// as previous entry, play as next entry). Three presses of every key: the player only ever does
// what the key pressed asks.
TEST_F(KeysTest, ARemoteTwoPercentFastNeverActsAsAnotherKey) {
  PluginSession session;
  session.SetRemote({-0.02, 0, 0});
  ASSERT_EQ(session.Start(), 0);
  for (const KeyCase& key : kKeyCases) {
    for (int press = 1; press <= 3; ++press) {
      SCOPED_TRACE(::testing::Message() << key.name << " press " << press);
      PressAndCheck(session, key);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_EQ(session.PluginLosses(), 0) << "presses the plugin lost";
}

TEST_F(KeysTest, AWordOutsideTheTableDoesNothing) {
  PluginSession session(Playing());
  std::vector<simhost::ReceivedMessage> received;
  session.Player().SetListener([&](const simhost::ReceivedMessage& message, const PlayerState&) {
    received.push_back(message);
  });
  ASSERT_EQ(session.Start(), 0);
  // Address 8, command 63: a well-formed frame the table does not know. It proves something only
  // if the worker captured it in full; one the machine lost is sent again.
  SimCardFrameReport report{};
  int frames = 0;
  {
    PluginSession::Listening listening(session);
    for (; frames < PluginSession::kMaxPresses && report.verdict != SIMCARD_FRAME_READ_IN_FULL;
         ++frames) {
      const LONGLONG tick = SimCard_SendWord(0x3F12, frames % 2, 5.0);
      report = FinalReport(tick);
      session.CountFrame(report);
      WorkerArmedAgain();
    }
  }
  session.CountPresses(1, frames - 1);
  ASSERT_EQ(report.verdict, SIMCARD_FRAME_READ_IN_FULL)
      << "last frame " << VerdictText(report.verdict) << " after " << frames << " frames";
  // The worker dispatches one capture before it listens for the next: whatever the unknown word
  // had caused would reach the player before the known key's command.
  const auto press = session.Press(0x0212, 1);
  ASSERT_TRUE(press) << "the worker stopped listening";
  EXPECT_EQ(*press, (std::vector<Expected>{Command(40058)}));
  ASSERT_FALSE(received.empty());
  for (const Expected& message : Received(received)) EXPECT_EQ(message, Command(40058));
  EXPECT_EQ(session.PluginLosses(), 0);
  session.Player().SetListener(nullptr);
}

TEST(KeysTwoTunersTest, TheSecondTunerEnumeratedIsTheOneInUse) {
  CardDevices devices({{SIMCARD_TUNER_NAME, 1}, {SIMCARD_TUNER_NAME, 2}});
  PluginSession session(Playing());
  ASSERT_EQ(session.Start(), 0);
  const auto press = session.Press(0x0212, 1);
  ASSERT_TRUE(press);
  EXPECT_EQ(*press, (std::vector<Expected>{Command(40058)}));
  EXPECT_EQ(session.PluginLosses(), 0);
  EXPECT_EQ(CardStats().lastGetClassIndex, 2);
}

}  // namespace
}  // namespace kestrix::e2e
