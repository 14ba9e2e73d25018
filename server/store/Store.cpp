#include "store/Store.h"

#include "store/PostgresStore.h"
#include "store/SqliteStore.h"

#include <algorithm>

namespace quillsay::server {

std::optional<Plan> parsePlan(std::string_view name)
{
    if (name == "free")
        return Plan::Free;
    if (name == "pro")
        return Plan::Pro;
    return std::nullopt;
}

std::string_view planName(Plan plan)
{
    return plan == Plan::Pro ? "pro" : "free";
}

bool isPostgresLocation(std::string_view location)
{
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::string printableLocation(std::string_view location)
{
    if (!isPostgresLocation(location))
        return std::string(location);
    std::string printable(location);
    // postgresql://user:password@host/...: the user stays, the password goes.
    const std::size_t authority = printable.find("://") + 3;
    const std::size_t authorityEnd = std::min(printable.find_first_of("/?", authority), printable.size());
    const std::size_t at = printable.rfind('@', authorityEnd);
    if (at != std::string::npos && at >= authority) {
        const std::size_t colon = printable.find(':', authority);
        if (colon < at)
            printable.erase(colon, at - colon);
    }
    // ...?password=...&...: the parameter goes whole.
    const std::size_t query = printable.find('?');
    if (query != std::string::npos) {
        std::string kept;
        std::size_t start = query + 1;
        while (start <= printable.size()) {
            std::size_t end = printable.find('&', start);
            if (end == std::string::npos)
                end = printable.size();
            const std::string_view parameter(printable.data() + start, end - start);
            if (!parameter.empty() && !parameter.starts_with("password="))
                kept += (kept.empty() ? "" : "&") + std::string(parameter);
            start = end + 1;
        }
        printable.resize(query);
        if (!kept.empty())
            printable += "?" + kept;
    }
    return printable;
}

std::unique_ptr<Store> openStore(const std::string& location, std::size_t connections)
{
    if (isPostgresLocation(location))
        return std::make_unique<PostgresStore>(location, connections);
    const std::filesystem::path file(location);
    // A folder made here is the owner's alone, like the database in it.
    if (file.has_parent_path() && std::filesystem::create_directories(file.parent_path()))
        std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
    return std::make_unique<SqliteStore>(file);
}

} // namespace quillsay::server
