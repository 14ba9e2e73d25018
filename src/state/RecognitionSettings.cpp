/*
 * Reads and writes the General page's recognition choice in the settings store, checks its
 * addresses and model names, and turns it into quillsay-server options. load and save map each
 * field to one settingsKey. problem gives the user the first thing to fix. usesEngineServer and
 * usesPolishServer treat an unusable address as no server at all, so serviceEngineOptions leaves
 * that part out instead of passing a bad URL.
 */
#include "state/RecognitionSettings.h"

#include "platform/SettingsStore.h"
#include "state/SettingsKeys.h"

#include <QUrl>

namespace quillsay {
namespace {

// The stored recognition value: load treats anything but serverValue, an absent key included, as
// the built-in recogniser.
const QString serverValue = QStringLiteral("server");
const QString builtInValue = QStringLiteral("built-in");

// The service takes http or https without a user name or password; anything else would make it
// refuse to start, and the built-in recogniser with it.
QString addressProblem(const QString& address, const QString& what)
{
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    if (address.trimmed().isEmpty())
        return QStringLiteral("Give the address of the %1.").arg(what);
    if (!url.isValid() || url.host().isEmpty() ||
        (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return QStringLiteral("The address of the %1 must be an http:// or https:// URL, such as http://127.0.0.1:8000/v1.")
            .arg(what);
    if (!url.userInfo().isEmpty())
        return QStringLiteral("The address of the %1 must not hold a user name or password; give the key instead.").arg(what);
    return {};
}

// The service's options reach the installed user unit as one variable split at whitespace: a
// model's name cannot hold any (no server's model names do).
QString modelProblem(const QString& model, const QString& what)
{
    for (const QChar c : model.trimmed()) {
        if (c.isSpace())
            return QStringLiteral("The %1 model's name must not hold spaces.").arg(what);
    }
    return {};
}

} // namespace

RecognitionSettings RecognitionSettings::load(const SettingsStore& defaults)
{
    RecognitionSettings settings;
    // Only an exact match with serverValue selects the server; an absent key compares unequal, so
    // it gives false.
    settings.useServer = defaults.string(settingsKey::recognition) == serverValue;
    settings.engineURL = defaults.string(settingsKey::recognitionURL).value_or(QString());
    settings.engineModel = defaults.string(settingsKey::recognitionModel).value_or(QString());
    settings.polish = defaults.boolean(settingsKey::polishEnabled).value_or(false);
    settings.polishURL = defaults.string(settingsKey::polishURL).value_or(QString());
    settings.polishModel = defaults.string(settingsKey::polishModel).value_or(QString());
    return settings;
}

void RecognitionSettings::save(SettingsStore& defaults) const
{
    // The addresses and models are trimmed on the way out, so a later load returns them without
    // the spaces the user typed.
    defaults.setString(settingsKey::recognition, useServer ? serverValue : builtInValue);
    defaults.setString(settingsKey::recognitionURL, engineURL.trimmed());
    defaults.setString(settingsKey::recognitionModel, engineModel.trimmed());
    defaults.setBoolean(settingsKey::polishEnabled, polish);
    defaults.setString(settingsKey::polishURL, polishURL.trimmed());
    defaults.setString(settingsKey::polishModel, polishModel.trimmed());
}

QString RecognitionSettings::problem() const
{
    // The checks run in the page's order and return at the first problem: recognition address,
    // recognition model, polishing address, polishing model. A part that is switched off is not
    // checked.
    if (useServer) {
        if (QString said = addressProblem(engineURL, QStringLiteral("recognition server")); !said.isEmpty())
            return said;
        if (QString said = modelProblem(engineModel, QStringLiteral("recognition")); !said.isEmpty())
            return said;
    }
    if (polish) {
        if (QString said = addressProblem(polishURL, QStringLiteral("polishing server")); !said.isEmpty())
            return said;
        return modelProblem(polishModel, QStringLiteral("polishing"));
    }
    return {};
}

bool RecognitionSettings::usesEngineServer() const
{
    // The empty what only fills a message that is thrown away; only whether there is a problem
    // counts here.
    return useServer && addressProblem(engineURL, QString()).isEmpty();
}

bool RecognitionSettings::usesPolishServer() const { return polish && addressProblem(polishURL, QString()).isEmpty(); }

QStringList serviceEngineOptions(const RecognitionSettings& settings, const QString& engineKeyFile,
                                 const QString& polishKeyFile)
{
    QStringList options;
    if (settings.usesEngineServer()) {
        options << QStringLiteral("--engine") << QStringLiteral("openai") << QStringLiteral("--engine-url")
                << settings.engineURL.trimmed();
        if (!settings.engineModel.trimmed().isEmpty())
            options << QStringLiteral("--engine-model") << settings.engineModel.trimmed();
        if (!engineKeyFile.isEmpty())
            options << QStringLiteral("--engine-key-file") << engineKeyFile;
    }
    if (settings.usesPolishServer()) {
        options << QStringLiteral("--polish-url") << settings.polishURL.trimmed();
        if (!settings.polishModel.trimmed().isEmpty())
            options << QStringLiteral("--polish-model") << settings.polishModel.trimmed();
        if (!polishKeyFile.isEmpty())
            options << QStringLiteral("--polish-key-file") << polishKeyFile;
    }
    return options;
}

} // namespace quillsay
