// User accounts of each application (table `accounts`): one row per account, its sign-in
// identities (e-mail address, Facebook id, Twitter name) unique per application, the password
// only as a digest (routes/Passwords.h). Sessions (Sessions.h) are the other half of this
// domain; both join one transaction when a change of an account ends its sessions.
//
// Schema history, each step applied when the store opens a database made before it:
// 1. the table and its unique identity indexes;
// 2. `email_folded`, the address after NFC and case folding that --strict compares, added to
//    older tables and filled in for their accounts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "stores/Store.h"

namespace palvora::emulator {

struct Account {
  std::string id;
  std::optional<std::string> email;  // absent: created without one (the placeholder is shown)
  std::string nickname;
  std::optional<std::string> name;
  std::optional<std::string> surname;
  std::optional<std::string> facebookId;
  std::optional<std::string> twitterId;
  std::optional<std::string> passwordHash;
  bool active = true;
  std::int64_t createdMs = 0;
};

class AccountStore {
 public:
  // Creates the table, or brings one made by an earlier version up to date.
  AccountStore(Store& store, const Clock& clock);

  // The account holding this address (letter case aside), Facebook id or Twitter name.
  std::optional<Account> byEmail(const std::string& app, const std::string& email);
  std::optional<Account> byFacebookId(const std::string& app, const std::string& id);
  std::optional<Account> byTwitterId(const std::string& app, const std::string& id);
  // The account with the user id `id`.
  std::optional<Account> byId(const std::string& app, const std::string& id);
  // Under --strict: the account holding the address exactly (letter case aside), else the one
  // account whose address folds to the same text (none when several made before collide).
  std::optional<Account> byEmailFolded(const std::string& app, const std::string& email);
  // Whether an account's address folds to the same text as `email`.
  bool foldedTaken(const std::string& app, const std::string& email);
  // Whether another account already holds the address or one of the identities of `a`.
  bool taken(const std::string& app, const Account& a);

  // Every account of `app`, oldest first.
  std::vector<Account> all(const std::string& app);

  // Inserts a new account with a fresh id (set in `a`); false when the address or an identity
  // is taken, or with `folded` when the address folds to another account's.
  bool create(const std::string& app, Account& a, bool folded = false);
  // Writes the changeable fields (nickname, names, password digest, active) of `a`.
  void save(const std::string& app, const Account& a);

  // Runs `body` as one transaction of the store (Store::transaction): account and session
  // changes made in it are kept or undone together.
  void transaction(const std::function<void()>& body) { store_.transaction(body); }

  // For the inspector: how many accounts `app` has, and a page of them, newest first.
  std::int64_t count(const std::string& app);
  std::vector<Account> newestFirst(const std::string& app, std::int64_t offset, std::int64_t limit);

 private:
  std::optional<Account> findBy(const std::string& app, const char* column,
                                const std::string& value);

  Store& store_;
  const Clock& clock_;
};

}  // namespace palvora::emulator
