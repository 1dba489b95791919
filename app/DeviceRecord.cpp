/*
 * Turns a device record into a map keyed by field name for the screens, and such a map back into a
 * record. Both directions must use the same keys, which DeviceListModel also lists as its roles,
 * so a renamed field has to change in all three places. Reading back never fails: a missing or
 * unusable entry leaves a default or an empty optional.
 */
#include "DeviceRecord.h"

#include <QDateTime>

#include "QtString.h"
#include "Support/RawEnum.h"

namespace zr {

QVariantMap deviceMap(const RemoteDevice& device)
{
    QVariantMap map;
    map.insert(QStringLiteral("id"), qt(device.id));
    map.insert(QStringLiteral("name"), qt(device.name));
    map.insert(QStringLiteral("osVersion"), qt(device.osVersion));
    map.insert(QStringLiteral("architecture"), qt(device.architecture));
    map.insert(QStringLiteral("status"), qt(rawValue(device.status)));
    // Seconds become whole milliseconds and the rest is cut off: 12.3456 s is stored as 12345 ms.
    map.insert(QStringLiteral("lastSeen"),
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(device.lastSeen.secondsSince1970() * 1000.0)));
    map.insert(QStringLiteral("isFavorite"), device.isFavorite);
    map.insert(QStringLiteral("isTrusted"), device.isTrusted);
    // An absent optional is stored as an invalid QVariant, so the key stays in the map and QML
    // reads undefined instead of an empty string.
    map.insert(
        QStringLiteral("publicKeyBase64"), device.publicKeyBase64 ? QVariant(qt(*device.publicKeyBase64)) : QVariant());
    map.insert(QStringLiteral("directHost"), device.directHost ? QVariant(qt(*device.directHost)) : QVariant());
    map.insert(QStringLiteral("directPort"), device.directPort ? QVariant(int{*device.directPort}) : QVariant());
    map.insert(QStringLiteral("notes"), qt(device.notes));
    map.insert(QStringLiteral("isLocalMachine"), device.isLocalMachine);
    return map;
}

RemoteDevice deviceFromMap(const QVariantMap& map)
{
    RemoteDevice device;
    device.id = map.value(QStringLiteral("id")).toString().toStdString();
    device.name = map.value(QStringLiteral("name")).toString().toStdString();
    device.osVersion = map.value(QStringLiteral("osVersion")).toString().toStdString();
    device.architecture = map.value(QStringLiteral("architecture")).toString().toStdString();
    // A missing or unknown status text counts as offline.
    device.status = fromRawValue<DeviceStatus>(map.value(QStringLiteral("status")).toString().toStdString())
                        .value_or(DeviceStatus::offline);
    const QDateTime seen = map.value(QStringLiteral("lastSeen")).toDateTime();
    // Without a valid time the record keeps the lastSeen it was constructed with.
    if (seen.isValid()) {
        device.lastSeen = Date::fromSecondsSince1970(static_cast<double>(seen.toMSecsSinceEpoch()) / 1000.0);
    }
    device.isFavorite = map.value(QStringLiteral("isFavorite")).toBool();
    device.isTrusted = map.value(QStringLiteral("isTrusted")).toBool();
    // Keeps a missing value apart from an empty text, which toString() alone would merge.
    const auto optionalText = [&map](const char* key) -> std::optional<std::string> {
        const QVariant value = map.value(QLatin1String(key));
        if (!value.isValid() || value.isNull()) {
            return std::nullopt;
        }
        return value.toString().toStdString();
    };
    device.publicKeyBase64 = optionalText("publicKeyBase64");
    device.directHost = optionalText("directHost");
    const QVariant port = map.value(QStringLiteral("directPort"));
    bool portOk = false;
    // A missing port skips the conversion and leaves portOk false. The range check comes before
    // the narrowing cast: 65535 is kept, while 70000, which would wrap to 4464, and "abc" both
    // leave the port empty.
    const int portValue = port.isNull() ? -1 : port.toInt(&portOk);
    if (portOk && portValue >= 0 && portValue <= 65535) {
        device.directPort = static_cast<std::uint16_t>(portValue);
    }
    device.notes = map.value(QStringLiteral("notes")).toString().toStdString();
    device.isLocalMachine = map.value(QStringLiteral("isLocalMachine")).toBool();
    return device;
}

} // namespace zr
