// The callback registry: identity matching, ownership and order of running.
#include "norvlogger/log_base.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "norvlogger/log_context.h"

namespace {

// These values need only differ from each other and from the 99 that serves further down as a type
// no callback has.
const ELogCallbackType kTypeA = static_cast<ELogCallbackType>(1);
const ELogCallbackType kTypeB = static_cast<ELogCallbackType>(2);

// Appends its tag to a shared journal when run and counts its destruction.
class RecordingCallback : public CLogCallback {
 public:
  // The journal and the counter are borrowed, and either may be null. A counter that is given must
  // outlive the callback, because the destructor writes to it.
  RecordingCallback(const char* name, ELogCallbackType type, std::string tag,
                    std::vector<std::string>* journal, int* destroyed)
      : CLogCallback(name, type),
        tag_(std::move(tag)),
        journal_(journal),
        destroyed_(destroyed) {}
  ~RecordingCallback() override {
    if (destroyed_ != nullptr) ++*destroyed_;
  }
  void Execute(const _SLogCallbackData* data) override {
    if (journal_ != nullptr) journal_->push_back(tag_ + ":" + data->payload);
  }

 private:
  std::string tag_;
  std::vector<std::string>* journal_;
  int* destroyed_;
};

_SLogCallbackData Data(ELogCallbackType type, const char* payload) {
  _SLogCallbackData data;
  std::memset(&data, 0, sizeof(data));
  // At most size - 1 bytes go into the zeroed struct, so the payload stays terminated even when
  // the text is too long and gets cut.
  std::strncpy(data.payload, payload, sizeof(data.payload) - 1);
  data.type = type;
  return data;
}

TEST(LogBaseTest, SameObjectTwiceIsRefusedAndRunsOnce) {
  std::vector<std::string> journal;
  int destroyed = 0;
  CLogBase base;
  auto* cb = new RecordingCallback("cb", kTypeA, "a", &journal, &destroyed);
  EXPECT_TRUE(base.AddCallback(cb));
  // A refusal must leave the object alone: the registry already holds it from the first call, so
  // deleting it here would break the run below.
  EXPECT_FALSE(base.AddCallback(cb));
  EXPECT_FALSE(base.AddCallback(nullptr));
  _SLogCallbackData data = Data(kTypeA, "x");
  base.ExecuteCallback(&data);
  EXPECT_EQ(journal, (std::vector<std::string>{"a:x"}));
  EXPECT_EQ(destroyed, 0);
}

TEST(LogBaseTest, EqualNamesAreDistinctAndRunByTypeInOrderOfAdding) {
  std::vector<std::string> journal;
  int destroyed = 0;
  CLogBase base;
  auto* first = new RecordingCallback("same", kTypeA, "1", &journal, &destroyed);
  auto* other = new RecordingCallback("same", kTypeB, "2", &journal, &destroyed);
  auto* second = new RecordingCallback("same", kTypeA, "3", &journal, &destroyed);
  ASSERT_TRUE(base.AddCallback(first));
  ASSERT_TRUE(base.AddCallback(other));
  ASSERT_TRUE(base.AddCallback(second));

  _SLogCallbackData a = Data(kTypeA, "p");
  base.ExecuteCallback(&a);
  // The type selects and the order of adding sorts: 1 and 3 are of type A, while 2, added between
  // them, is of type B and stays silent.
  EXPECT_EQ(journal, (std::vector<std::string>{"1:p", "3:p"}));

  journal.clear();
  _SLogCallbackData none = Data(static_cast<ELogCallbackType>(99), "p");
  base.ExecuteCallback(&none);
  EXPECT_TRUE(journal.empty());
}

TEST(LogBaseTest, RemoveMatchesTheOwnNameFieldOnlyAndDoesNotRelease) {
  std::vector<std::string> journal;
  int destroyed = 0;
  // Both are created outside the block because second has to outlive the registry.
  auto* first = new RecordingCallback("same", kTypeA, "1", &journal, &destroyed);
  auto* second = new RecordingCallback("same", kTypeA, "2", &journal, &destroyed);
  {
    CLogBase base;
    ASSERT_TRUE(base.AddCallback(first));
    ASSERT_TRUE(base.AddCallback(second));

    // Equal text in another buffer names no callback.
    char copy[CLogCallback::kNameSize + 1];
    std::strcpy(copy, second->Name());
    base.RemoveCallback(copy, kTypeA);
    // The right field with another type does not match either.
    base.RemoveCallback(second->Name(), kTypeB);
    _SLogCallbackData data = Data(kTypeA, "p");
    base.ExecuteCallback(&data);
    EXPECT_EQ(journal, (std::vector<std::string>{"1:p", "2:p"}));

    journal.clear();
    // Both entries share the text and the type, so only the address of second's own name field
    // tells them apart. A match by text could have taken out first instead.
    base.RemoveCallback(second->Name(), kTypeA);
    base.ExecuteCallback(&data);
    EXPECT_EQ(journal, (std::vector<std::string>{"1:p"}));
    EXPECT_EQ(destroyed, 0);

    // Taken out, it may be added again; it is a new entry at the end.
    EXPECT_TRUE(base.AddCallback(second));
    // Without this second removal the registry would still own second at the end of the block, and
    // the delete below would free it twice.
    base.RemoveCallback(second->Name(), kTypeA);
  }
  // The registry released the one it still held, not the removed one.
  EXPECT_EQ(destroyed, 1);
  delete second;
  EXPECT_EQ(destroyed, 2);
}

TEST(LogBaseTest, DestroyingAContextReleasesItsCallbacks) {
  int destroyed = 0;
  {
    CLogContext context("ctx");
    context.AddCallback(new RecordingCallback("a", kTypeA, "a", nullptr, &destroyed));
    context.AddCallback(new RecordingCallback("b", kTypeB, "b", nullptr, &destroyed));
    context.Start();
  }
  EXPECT_EQ(destroyed, 2);
}

TEST(LogBaseTest, CallbackNameFieldIsBoundedAndCopied) {
  const std::string hundred(100, 'n');
  RecordingCallback longName(hundred.c_str(), kTypeA, "", nullptr, nullptr);
  EXPECT_EQ(std::string(longName.Name()), hundred.substr(0, 80));

  RecordingCallback noName(nullptr, kTypeB, "", nullptr, nullptr);
  EXPECT_STREQ(noName.Name(), "");
  EXPECT_EQ(noName.Type(), kTypeB);

  RecordingCallback copy(longName);
  EXPECT_EQ(std::string(copy.Name()), hundred.substr(0, 80));
  // The copy needs a name field of its own, since RemoveCallback tells callbacks apart by that
  // address.
  EXPECT_NE(copy.Name(), longName.Name());
  // Assigning an empty name over one of 80 characters shows that the old text does not linger and
  // that the type is taken over too.
  copy = noName;
  EXPECT_STREQ(copy.Name(), "");
  EXPECT_EQ(copy.Type(), kTypeB);
}

TEST(LogBaseTest, NameOfThePlainRegistry) {
  CLogBase base;
  EXPECT_EQ(base.Name(), "NorvLogger.CLogBase");
  CLogContext context("id");
  // The id given to the constructor does not show up in Name(), which a context answers just as
  // the plain registry does.
  EXPECT_EQ(context.Name(), "NorvLogger.CLogBase");
}

}  // namespace
