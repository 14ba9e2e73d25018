#pragma once

// A second Linux user for the length of a test: a throwaway system account made with useradd and
// removed with userdel. Only root can make one; without it a test skips.

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quillsay::testing {

class OtherUser {
public:
    OtherUser() : m_name("qs-other-" + std::to_string(::getpid()))
    {
        if (::getuid() != 0)
            return;
        const std::string add = "useradd --system --no-create-home --shell /usr/sbin/nologin " + m_name +
                                " >/dev/null 2>&1";
        if (std::system(add.c_str()) != 0)
            return;
        if (const passwd* entry = ::getpwnam(m_name.c_str())) {
            m_uid = entry->pw_uid;
            m_gid = entry->pw_gid;
        }
    }
    ~OtherUser()
    {
        if (m_uid)
            std::system(("userdel " + m_name + " >/dev/null 2>&1").c_str());
    }
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;

    // False when the user could not be made (not root, no useradd).
    bool exists() const { return m_uid.has_value(); }
    uid_t uid() const { return *m_uid; }
    const std::string& name() const { return m_name; }

    // The command line that runs a program as this user, with no groups of ours.
    std::vector<std::string> commandAs(const std::vector<std::string>& command) const
    {
        std::vector<std::string> line{"setpriv", "--reuid=" + std::to_string(*m_uid),
                                      "--regid=" + std::to_string(m_gid), "--clear-groups"};
        line.insert(line.end(), command.begin(), command.end());
        return line;
    }

private:
    std::string m_name;
    std::optional<uid_t> m_uid;
    gid_t m_gid = 0;
};

} // namespace quillsay::testing
