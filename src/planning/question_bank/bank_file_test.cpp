// The person's question bank and a project's brainstorm under writers at
// the same time: every save and removal of the bank file kept, none lost to
// another's write, and a bank question added to one brainstorm once however
// many callers add it together.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "planning/question_bank/bank.hpp"
#include "project/collections/load.hpp"

namespace rez::question_bank {
namespace {

namespace fs = std::filesystem;

// Reads through load_user, so the set holds just the ids in the person's file. A failed load is
// reported here and gives an empty set.
std::set<std::string> bank_file_ids() {
  auto user = load_user();
  EXPECT_TRUE(user) << user.error().message;
  std::set<std::string> ids;
  if (user)
    for (const auto& q : user->questions) ids.insert(q.id);
  return ids;
}

// Category and round are valid ones, so a refused save can't be blamed on the question's shape. Id
// "mine-3" gives the text "Who is mine-3?".
Question bank_file_question(const std::string& id) {
  Question q;
  q.id = id;
  q.category = "business";
  q.round = "users-workflows";
  q.question = "Who is " + id + "?";
  return q;
}

TEST(QuestionBankFile, SavesAndRemovalsAtOnceLoseNothing) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "config" / "question-bank.json";
  // Set before the threads start and unset after they have joined. The "config" folder is not made
  // here, so the first save has to create it.
  env::set_process("REZ_QUESTION_BANK", file.string());
  constexpr int kFirst = 16;
  {
    std::vector<std::thread> writers;
    for (int i = 0; i < kFirst; ++i)
      writers.emplace_back([i] { EXPECT_TRUE(save_question(bank_file_question("mine-" + std::to_string(i)))); });
    // Joined inside the block: destroying a thread that is still joinable ends the process.
    for (auto& t : writers) t.join();
  }
  std::set<std::string> want;
  for (int i = 0; i < kFirst; ++i) want.insert("mine-" + std::to_string(i));
  EXPECT_EQ(bank_file_ids(), want);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 means read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Half of them removed while as many new ones are saved.
  {
    std::vector<std::thread> writers;
    // Removals take mine-0 to mine-7 and saves add more-0 to more-7. The ids don't overlap, so
    // each interleaving must end with the same 16 ids.
    for (int i = 0; i < kFirst / 2; ++i) {
      writers.emplace_back([i] { EXPECT_TRUE(remove_override("mine-" + std::to_string(i))); });
      writers.emplace_back([i] { EXPECT_TRUE(save_question(bank_file_question("more-" + std::to_string(i)))); });
    }
    for (auto& t : writers) t.join();
  }
  for (int i = 0; i < kFirst / 2; ++i) {
    want.erase("mine-" + std::to_string(i));
    want.insert("more-" + std::to_string(i));
  }
  EXPECT_EQ(bank_file_ids(), want);
  env::unset_process("REZ_QUESTION_BANK");
}

TEST(QuestionBankFile, OneBankQuestionIsAddedToABrainstormOnce) {
  testing::TempDir dir;
  env::set_process("REZ_QUESTION_BANK", (dir.path() / "none.json").string());
  const fs::path root = dir.path() / "projects";
  testing::write_file(root / "p1" / "project.json", R"({"meta":{"id":"p1","title":"P1"}})");
  // One slot per caller, sized up front, so the threads write to separate elements without a lock.
  std::vector<std::size_t> added(8, 0);
  {
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < added.size(); ++i)
      callers.emplace_back([&, i] {
        AddBody b;
        b.ids = {"primary-user"};
        b.custom = {CustomQuestion{"  Who pays?  ", "users-workflows", std::nullopt}};
        auto out = add_to_brainstorm(root, "p1", b);
        // A failed ASSERT leaves just this lambda, and the caller's slot stays 0.
        ASSERT_TRUE(out) << out.error().message;
        added[i] = out->added.size();
      });
    for (auto& t : callers) t.join();
  }
  std::size_t total = 0;
  for (auto n : added) total += n;
  EXPECT_EQ(total, 2u) << "the bank question and the custom one, each once";
  auto doc = collections::load_brainstorm(root, "p1");
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_EQ(doc->doc.questions.size(), 2u);
  // The custom question carries no bank id, so this count tells the two stored questions apart.
  EXPECT_EQ(std::count_if(doc->doc.questions.begin(), doc->doc.questions.end(),
                          [](const auto& r) { return r.bank_id == std::optional<std::string>("primary-user"); }),
            1);
  env::unset_process("REZ_QUESTION_BANK");
}

}  // namespace
}  // namespace rez::question_bank
