// udisk login, logout, passwd, role present|change KIND, config-over,
// close-hidden r|rw, init: the device's passwords and configuration commands.
#include <functional>
#include <map>

#include "cli.h"
#include "terminal.h"

namespace udisk::cli {
namespace {

// A secret that is wiped when it goes out of scope.
struct Secret {
    std::string text;
    ~Secret() { terminal::wipe(text); }
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(text.data()); }
    int length() const { return static_cast<int>(text.size()); }
};

// The library takes 1 to 255 bytes; a longer password would be cut silently.
constexpr size_t kMaxPassword = 255;

void checkLength(const Secret& secret) {
    if (secret.text.empty() || secret.text.size() > kMaxPassword) {
        throw Failure{"a password must have 1 to 255 bytes", 2};
    }
}

// Reports a password command's result in words; throws for anything but acceptance.
void reportPassword(Session& session, int result, const std::string& what, Json out = Json::object()) {
    out["command"] = what;
    out["result"] = result;
    if (result == UDISK_OK) {
        out["accepted"] = true;
        session.print(out, "password accepted");
        return;
    }
    out["accepted"] = false;
    if (result == UDISK_E_REFUSED) {
        out["refused"] = true;
        throw Failure{"device refuses further attempts", 1, out};
    }
    if (result > 0) {
        out["attemptsLeft"] = result;
        throw Failure{"wrong password, " + std::to_string(result) + (result == 1 ? " attempt" : " attempts") + " left",
                      1, out};
    }
    check(result, what);
}

struct RoleFamily {
    std::string label;
    std::function<int(DeviceHandle, const unsigned char*, int)> present;
    std::function<int(DeviceHandle, const unsigned char*, int, const unsigned char*, int)> change;
    std::string presentName, changeName;
};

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
         {"configurator", cmdVerifyConfiguratorPassword, cmdChangeConfiguratorPassword,
          "cmdVerifyConfiguratorPassword", "cmdChangeConfiguratorPassword"}},
    };
    return families;
}

struct PasswordFiles {
    std::string password;
    std::string newPassword;
};

void addPasswordFile(CLI::App* command, PasswordFiles& files, bool change) {
    command->add_option("--password-file", files.password,
                        change ? "Read the current password from the first line of this file"
                               : "Read the password from the first line of this file")
        ->type_name("FILE");
    if (change) {
        command->add_option("--new-password-file", files.newPassword,
                            "Read the new password from the first line of this file")
            ->type_name("FILE");
    }
}

void change(Session& session, const PasswordFiles& files, const std::string& label, const std::string& what,
            const std::function<int(DeviceHandle, const unsigned char*, int, const unsigned char*, int)>& call) {
    DeviceHandle device = session.device();
    // Built in place from the text read, so no unwiped copy is left behind.
    Secret oldPassword{readSecret("current " + label + " password: ", files.password, kMaxPassword)};
    checkLength(oldPassword);
    Secret newPassword{readSecret("new " + label + " password: ", files.newPassword, kMaxPassword)};
    checkLength(newPassword);
    int result = call(device, oldPassword.bytes(), oldPassword.length(), newPassword.bytes(), newPassword.length());
    reportPassword(session, result, what);
}

// Login and logout end with a disk request that makes the system see the
// encrypted unit appear or go; the library traces its refusal with the
// system's reason.
int checkRescan(int result, size_t tracesBefore, const std::string& what) {
    if (result != UDISK_E_TRANSFER) return result;
    const std::string refusal = tracedSince(tracesBefore, what + " disk update-properties failed");
    if (refusal.empty()) return result;
    throw Failure{what + " failed: -4 (" + meaning(result, what) + "): the command reached the device, but the "
                      "system refused the request after it that makes the system see the encrypted partition appear "
                      "or go (on Linux: the logical-unit rescan through sysfs and the partition-table re-read, which "
                      "need root; the udev rule grants access to the device nodes only): " + refusal,
                  1, Json{{"command", what}, {"result", result}, {"rescanRefused", true}, {"reason", refusal}}};
}

void plain(Session& session, int result, const std::string& what, const std::string& done) {
    check(result, what);
    session.print(Json{{"command", what}}, done);
}

void login(Session& session, const PasswordFiles& files) {
    DeviceHandle device = session.device();
    Secret password{readSecret("user password: ", files.password, kMaxPassword)};
    checkLength(password);
    const size_t traces = traceLinesSeen();
    const int result = cmdLogin(device, password.bytes(), password.length());
    reportPassword(session, checkRescan(result, traces, "cmdLogin"), "cmdLogin");
}

void logout(Session& session) {
    DeviceHandle device = session.device();
    const size_t traces = traceLinesSeen();
    plain(session, checkRescan(cmdLogout(device), traces, "cmdLogout"), "cmdLogout", "logged out");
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
    std::vector<std::string> kinds;
    for (const auto& [name, family] : roleFamilies()) kinds.push_back(name);
    command->add_option("KIND", o.kind, "hide-r, hide-rw, admin or config")->required()->check(CLI::IsMember(kinds));
    addPasswordFile(command, o.files, change);
}

void presentRole(Session& session, const RoleOptions& o) {
    const RoleFamily& family = roleFamilies().at(o.kind);
    DeviceHandle device = session.device();
    Secret password{readSecret(family.label + " password: ", o.files.password, kMaxPassword)};
    checkLength(password);
    reportPassword(session, family.present(device, password.bytes(), password.length()), family.presentName,
                   Json{{"kind", o.kind}});
}

void changeRole(Session& session, const RoleOptions& o) {
    const RoleFamily& family = roleFamilies().at(o.kind);
    change(session, o.files, family.label, family.changeName, family.change);
}

void configOver(Session& session) {
    plain(session, cmdConfigOver(session.device()), "cmdConfigOver", "configuration finished");
}

struct CloseHiddenOptions {
    std::string which;
};

void closeHidden(Session& session, const CloseHiddenOptions& o) {
    DeviceHandle device = session.device();
    if (o.which == "r") {
        plain(session, cmdCloseHideR(device), "cmdCloseHideR", "read-only hidden area closed");
    } else {
        plain(session, cmdCloseHideRW(device), "cmdCloseHideRW", "read-write hidden area closed");
    }
}

void init(Session& session) {
    int result = cmdInitUDisk(session.device());
    if (result == UDISK_E_ANSWER) {
        throw Failure{"the device did not report the disk initialised", 1,
                      Json{{"command", "cmdInitUDisk"}, {"result", result}}};
    }
    plain(session, result, "cmdInitUDisk", "disk initialised");
}

}  // namespace

void addAccessCommands(CLI::App& app, Session& session) {
    auto [loginCommand, loginFiles] = addCommand<PasswordFiles>(
        app, session, "login", "Log in with the user password: the encrypted partition appears", login);
    addPasswordFile(loginCommand, loginFiles, false);

    addCommand(app, session, "logout", "Log out: the encrypted partition is hidden again", logout);

    auto [passwdCommand, passwdFiles] = addCommand<PasswordFiles>(
        app, session, "passwd", "Change the user password (current password, then the new one)", passwd);
    addPasswordFile(passwdCommand, passwdFiles, true);

    CLI::App* role = app.add_subcommand("role", "Hidden-area, administrator and configurator passwords");
    role->require_subcommand(1);
    auto present =
        addCommand<RoleOptions>(*role, session, "present", "Present (set or verify) a password of KIND", presentRole);
    addRoleOptions(present.app, present.options, false);
    auto changing =
        addCommand<RoleOptions>(*role, session, "change", "Change a password of KIND (current, then new)", changeRole);
    addRoleOptions(changing.app, changing.options, true);

    addCommand(app, session, "config-over", "Tell the device that its configuration is finished", configOver);

    auto [closeCommand, closeOptions] = addCommand<CloseHiddenOptions>(
        app, session, "close-hidden", "Close the read-only (r) or read-write (rw) hidden area", closeHidden);
    closeCommand->add_option("WHICH", closeOptions.which, "r or rw")->required()->check(CLI::IsMember({"r", "rw"}));

    addCommand(app, session, "init", "Initialise the disk", init);
}

}  // namespace udisk::cli
