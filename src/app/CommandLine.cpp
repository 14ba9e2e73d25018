/*
 * Turns command-line arguments into a CommandLine: a help flag and at most one request, either a
 * toggle or a URL. The first error, a second request or an unknown "--" option, ends parsing at
 * once, with the fields set so far.
 */
#include "app/CommandLine.h"

namespace quillsay {

CommandLine parseCommandLine(const QStringList& arguments)
{
    CommandLine command;
    for (const QString& argument : arguments) {
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            command.showHelp = true;
        } else if (argument == QLatin1String("--toggle")) {
            if (command.request) {
                command.error = QStringLiteral("give either a URL or --toggle, once");
                return command;
            }
            command.request = desktop::InstanceRequest{desktop::InstanceRequest::Kind::toggle, {}};
        } else if (!argument.startsWith(QLatin1Char('-')) && argument.contains(QLatin1Char(':'))) {
            if (command.request) {
                command.error = QStringLiteral("give either a URL or --toggle, once");
                return command;
            }
            command.request = desktop::InstanceRequest{desktop::InstanceRequest::Kind::url, argument};
        } else if (argument.startsWith(QLatin1String("--"))) {
            command.error = QStringLiteral("unknown option ") + argument;
            return command;
        }
    }
    return command;
}

} // namespace quillsay
