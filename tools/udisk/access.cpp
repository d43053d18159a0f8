// SPDX-License-Identifier: Apache-2.0
// udisk login, logout, passwd, role login|change KIND, config finish, init:
// the device's passwords and configuration commands.
#include <functional>
#include <map>

#include "cli.h"
#include "terminal.h"

namespace udisk::cli {
namespace {

// A secret that is wiped when it goes out of scope.
struct Secret {
    std::string text;
    // Runs on exceptions too, so a refused password or a failed length check leaves no text behind
    // in this object.
    ~Secret() { terminal::wipe(text); }
    // Points into `text`, so it holds only while the Secret lives and its text is unchanged. Pass
    // it together with length().
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(text.data()); }
    // The cast cannot lose anything once checkLength() has passed, which each command here calls
    // before the library.
    int length() const { return static_cast<int>(text.size()); }
};

// The library takes 1 to 255 bytes; a longer password would be cut silently.
constexpr size_t kMaxPassword = 255;

// Must run before the password reaches the library. An empty line read from a file or the terminal
// ends here as a usage failure, and costs none of the device's attempts.
void checkLength(const Secret& secret) {
    if (secret.text.empty() || secret.text.size() > kMaxPassword) {
        throw Failure{"a password must have 1 to 255 bytes", kUsage};
    }
}

// Reports a password command's result in words; throws for anything but
// acceptance: a wrong password (status 3) with the attempts left, a device
// that takes no more attempts (status 4).
void reportPassword(Session& session, int result, const std::string& call, Json out = Json::object(),
                    const std::string& done = "password accepted") {
    // The result has three ranges: UDISK_OK is acceptance, a positive number is itself the count
    // of attempts left after a wrong password, and the rest are error codes.
    if (result == UDISK_OK) {
        out["accepted"] = true;
        session.print(out, done);
        return;
    }
    out["accepted"] = false;
    if (result > 0) {
        out["attemptsLeft"] = result;
        // A result of 1 reads "wrong password, 1 attempt left", a result of 3 "3 attempts left".
        // `out` travels with the failure, so the structured output has the same number.
        throw Failure{"wrong password, " + std::to_string(result) + (result == 1 ? " attempt" : " attempts") + " left",
                      kWrongPassword, out};
    }
    Failure failure = failureOf(result, call);
    if (result == UDISK_E_REFUSED) {
        out["attemptsLeft"] = 0;
        failure.message = "locked out: the device takes no more attempts";
    }
    // Adds the fields gathered here to the detail that failureOf() filled in; where a key is in
    // both, the value from `out` wins.
    for (const auto& [key, value] : out.items()) failure.detail[key] = value;
    throw failure;
}

// What sets one KIND apart from another: the label for prompts and messages, the two library
// calls, and their names for error reports. presentRole() and changeRole() need nothing else, so a
// new kind is one more entry in the table.
struct RoleFamily {
    std::string label;
    std::function<int(DeviceHandle, const unsigned char*, int)> present;
    std::function<int(DeviceHandle, const unsigned char*, int, const unsigned char*, int)> change;
    std::string presentName, changeName;
};

// Built on the first call and kept until the program ends, so references to its entries stay
// valid. The map sorts its keys, so addRoleOptions() lists the kinds as admin, config, hide-r,
// hide-rw.
const std::map<std::string, RoleFamily>& roleFamilies() {
    static const std::map<std::string, RoleFamily> families = {
        {"hide-r",
         {"hidden area read-only", cmdHideRPassword, cmdChangeHideRPassword, "cmdHideRPassword",
          "cmdChangeHideRPassword"}},
        {"hide-rw",
         {"hidden area read-write", cmdHideRWPassword, cmdChangeHideRWPassword, "cmdHideRWPassword",
          "cmdChangeHideRWPassword"}},
        {"admin",
         {"administrator", cmdAdministratorPassword, cmdChangeAdministratorPassword, "cmdAdministratorPassword",
          "cmdChangeAdministratorPassword"}},
        {"config",
         {"configurator", cmdVerifyConfiguratorPassword, cmdChangeConfiguratorPassword, "cmdVerifyConfiguratorPassword",
          "cmdChangeConfiguratorPassword"}},
    };
    return families;
}

struct PasswordFiles {
    std::string password;
    std::string newPassword;
};

// The options are bound to the fields of `files` and filled when the command line is parsed, so
// that object must outlive the parsing. Only commands that change a password get the second
// option.
void addPasswordFile(CLI::App* command, PasswordFiles& files, bool change) {
    command
        ->add_option("--password-file", files.password,
                     change ? "Read the current password from the first line of this file (- for standard input)"
                            : "Read the password from the first line of this file (- for standard input)")
        ->type_name("FILE");
    if (change) {
        command
            ->add_option("--new-password-file", files.newPassword,
                         "Read the new password from the first line of this file (- for standard input: "
                         "the line after the current password's)")
            ->type_name("FILE");
    }
}

// Shared by passwd and role change. The current password is read first and the new one second;
// with standard input for both, that order decides which line is which. The current one is checked
// before the new one is asked for.
void change(Session& session, const PasswordFiles& files, const std::string& label, const std::string& what,
            const std::function<int(DeviceHandle, const unsigned char*, int, const unsigned char*, int)>& call) {
    DeviceHandle device = session.device();
    // Built in place from the text read, so no unwiped copy is left behind.
    Secret oldPassword{readSecret("current " + label + " password: ", files.password, kMaxPassword)};
    checkLength(oldPassword);
    Secret newPassword{readNewSecret("new " + label + " password: ", files.newPassword, kMaxPassword, "password")};
    checkLength(newPassword);
    int result = call(device, oldPassword.bytes(), oldPassword.length(), newPassword.bytes(), newPassword.length());
    reportPassword(session, result, what, Json::object(), label + " password changed");
}

// Login and logout end with a disk request that makes the system see the
// encrypted unit appear or go; the library traces its refusal with the
// system's reason. The device did what it was asked then: a warning, not a
// failure.
int checkRescan(Session& session, int result, const std::string& call) {
    // Any result but a transfer error passes through untouched, including the positive attempt
    // counts of a wrong password.
    if (result != UDISK_E_TRANSFER) return result;
    const UdiskCallInfo info = lastCallInfo();
    // All three must hold: the system refused, the record belongs to this very call, and the step
    // was the rescan, for example "cmdLogin disk update-properties". A transfer error at any other
    // step stays an error, since the device may not have done its part. Call this right after the
    // library call, as the record describes the latest one.
    if (info.category != UDISK_WHY_SYSTEM || call != info.exportName || info.step != call + " disk update-properties") {
        return result;
    }
    session.warn(std::string("the system did not rescan the disk: ") + info.systemText +
                 " (the sysfs rescans need root, and the encrypted partition's node could not be opened either: "
                 "plug the device in again, or run udisk as root; the udev rule grants access to the nodes)");
    check(UDISK_OK, call);
    return UDISK_OK;
}

// For calls whose result carries no count of attempts; password results go through
// reportPassword() instead. The result is checked before the success text is printed.
void plain(Session& session, int result, const std::string& call, const std::string& done) {
    check(result, call);
    session.print(Json::object(), done);
}

void login(Session& session, const PasswordFiles& files) {
    DeviceHandle device = session.device();
    Secret password{readSecret("user password: ", files.password, kMaxPassword)};
    checkLength(password);
    const int result = cmdLogin(device, password.bytes(), password.length());
    // checkRescan() has to come first: it turns a mere rescan refusal into UDISK_OK, which
    // reportPassword() then prints as "logged in" after the warning.
    reportPassword(session, checkRescan(session, result, "cmdLogin"), "cmdLogin", Json::object(), "logged in");
}

void logout(Session& session) {
    DeviceHandle device = session.device();
    // The nested calls run from the inside out: log out, sort out a rescan refusal, then report.
    plain(session, checkRescan(session, cmdLogout(device), "cmdLogout"), "cmdLogout", "logged out");
}

void passwd(Session& session, const PasswordFiles& files) {
    change(session, files, "user", "cmdChangePasswd", cmdChangePasswd);
}

struct RoleOptions {
    std::string kind;
    PasswordFiles files;
};

// KIND and the password files of a role command.
void addRoleOptions(CLI::App* command, RoleOptions& o, bool change) {
    // The accepted kinds come from the table itself, so a parsed KIND has an entry and the at()
    // lookups in presentRole() and changeRole() find it. The help text below is written by hand
    // and must follow a change to the table.
    std::vector<std::string> kinds;
    for (const auto& [name, family] : roleFamilies()) kinds.push_back(name);
    command->add_option("KIND", o.kind, "hide-r, hide-rw, admin or config")->required()->check(oneOf(kinds));
    addPasswordFile(command, o.files, change);
}

// The two binders fix the `change` flag, giving each the plain form of command and options that
// addCommandWithAliases() is handed for role login.
void bindPresent(CLI::App* command, RoleOptions& o) { addRoleOptions(command, o, false); }
void bindChange(CLI::App* command, RoleOptions& o) { addRoleOptions(command, o, true); }

void presentRole(Session& session, const RoleOptions& o) {
    const RoleFamily& family = roleFamilies().at(o.kind);
    DeviceHandle device = session.device();
    Secret password{readSecret(family.label + " password: ", o.files.password, kMaxPassword)};
    checkLength(password);
    // The kind goes into the output, so an accepted and a refused password both say which role was
    // meant.
    reportPassword(session, family.present(device, password.bytes(), password.length()), family.presentName,
                   Json{{"kind", o.kind}});
}

void changeRole(Session& session, const RoleOptions& o) {
    const RoleFamily& family = roleFamilies().at(o.kind);
    change(session, o.files, family.label, family.changeName, family.change);
}

void configFinish(Session& session) {
    DeviceHandle device = session.device();
    // The confirmation stands before the library call, so the command is sent only after confirm()
    // has returned.
    confirm(session, "the device's configuration is marked finished: it may refuse configuration commands from now on");
    plain(session, cmdConfigOver(device), "cmdConfigOver", "configuration finished");
}

void init(Session& session) {
    DeviceHandle device = session.device();
    confirm(session, "the disk is initialised: what it holds may be erased");
    int result = cmdInitUDisk(device);
    // This code gets words of its own, since the general text would not say that the disk is not
    // reported as initialised. Only the message is replaced; the rest of the failure stays as
    // failureOf() made it. Other results go on to plain().
    if (result == UDISK_E_ANSWER) {
        Failure failure = failureOf(result, "cmdInitUDisk");
        failure.message = "the device did not report the disk initialised";
        throw failure;
    }
    plain(session, result, "cmdInitUDisk", "disk initialised");
}

void bindLogin(CLI::App* command, PasswordFiles& files) { addPasswordFile(command, files, false); }
void bindPasswd(CLI::App* command, PasswordFiles& files) { addPasswordFile(command, files, true); }

}  // namespace

void addAccessCommands(CLI::App& app, Session& session) {
    // Commands with options are set up in two steps: addCommand() returns the command with its
    // options object, then a binder ties the command line to that object. The trailing underscore
    // keeps the variable from hiding the handler of the same name, which the initialiser itself
    // refers to.
    auto login_ = addCommand<PasswordFiles>(app, session, "login",
                                            "Log in with the user password: the encrypted partition appears", login);
    bindLogin(login_.app, login_.options);

    addCommand(app, session, "logout", "Log out: the encrypted partition is hidden again", logout);

    auto passwd_ = addCommand<PasswordFiles>(
        app, session, "passwd", "Change the user password (current password, then the new one twice)", passwd);
    bindPasswd(passwd_.app, passwd_.options);

    CLI::App* role = addGroup(app, session, "role", "Hidden-area, administrator and configurator passwords");
    // Also reachable as "role present", with the same options and handler.
    addCommandWithAliases<RoleOptions>(*role, session, "login",
                                       "Present the password of KIND: opens a hidden area, or proves the role",
                                       bindPresent, presentRole, {{role, "present"}});
    auto changing = addCommand<RoleOptions>(*role, session, "change",
                                            "Change a password of KIND (current, then the new one twice)", changeRole);
    bindChange(changing.app, changing.options);

    CLI::App* config = addGroup(app, session, "config", "The device's configuration");
    // Takes no options, hence the empty binder. The alias sits on the top-level app, so
    // "config-over" works without the "config" group.
    addCommandWithAliases(*config, session, "finish", "Tell the device that its configuration is finished",
                          [](CLI::App*, NoOptions&) {}, configFinish, {{&app, "config-over"}});

    addCommand(app, session, "init", "Initialise the disk", init);
}

}  // namespace udisk::cli
