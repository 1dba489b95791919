// TXT records read from arbitrary bytes, as the browser hands them on: what is read must be
// written back and read again unchanged, every key kept must be one a record may hold and
// appear once, a value read as text must be clean UTF-8, and the device made from the record
// must carry only what the record says (or the defaults).

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "FuzzCheck.h"
#include "Models/TxtRecord.h"
#include "Network/BonjourDiscovery.h"
#include "Support/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto record = zr::TxtRecord::parse(zr::ByteView(data, size));
    ZR_FUZZ_CHECK(zr::TxtRecord::parse(record.serialize()) == record);

    std::set<std::string> keys;
    for (const auto& entry : record.entries()) {
        ZR_FUZZ_CHECK(zr::TxtRecord::isValidKey(entry.key));
        ZR_FUZZ_CHECK(keys.insert(zr::asciiLowercased(entry.key)).second);
        ZR_FUZZ_CHECK(entry.key.size() + (entry.value ? entry.value->size() + 1 : 0) <= zr::TxtRecord::maxStringLength);
        if (const auto text = record.text(entry.key)) {
            ZR_FUZZ_CHECK(entry.value && *text == *entry.value);
            ZR_FUZZ_CHECK(zr::isValidUtf8(*text) && text->find('\0') == std::string::npos);
        }
    }

    const zr::DiscoveredService service{"Instance", zr::BonjourDiscovery::serviceType, "local", record};
    const auto devices = zr::BonjourDiscovery::devices({service}, "ZR-SELF", zr::Date());
    const auto id = record.text("id");
    ZR_FUZZ_CHECK(devices.size() == (id && !id->empty() && *id != "ZR-SELF" ? 1U : 0U));
    for (const auto& device : devices) {
        ZR_FUZZ_CHECK(device.id == *id);
        ZR_FUZZ_CHECK(device.name == record.text("name").value_or("Instance"));
        ZR_FUZZ_CHECK(device.directPort.has_value());
        ZR_FUZZ_CHECK(!device.directHost || !device.directHost->empty());
    }
    return 0;
}
