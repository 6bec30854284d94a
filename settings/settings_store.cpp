/*
 * Keeps per-user text settings through QSettings. Each call opens its own QSettings under the
 * fixed organisation and application names and enters the options group. A write is synced before
 * its status decides the result.
 */
#include "settings/settings_store.h"

#include <QSettings>

namespace larvesta {

namespace {

constexpr auto kOrganisation = "Kervalon";
constexpr auto kApplication = "Kervalon";
constexpr auto kSection = "Options";

}  // namespace

QString ReadSetting(const QString& key) {
    QSettings settings(kOrganisation, kApplication);
    settings.beginGroup(kSection);
    // A missing key gives an invalid QVariant, whose toString is empty.
    return settings.value(key).toString();
}

bool WriteSetting(const QString& key, const QString& value) {
    QSettings settings(kOrganisation, kApplication);
    settings.beginGroup(kSection);
    settings.setValue(key, value);
    settings.endGroup();
    settings.sync();
    return settings.status() == QSettings::NoError;
}

}  // namespace larvesta
