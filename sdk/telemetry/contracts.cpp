/*
 * Converts telemetry objects to two JSON forms: the dictionary that is sent, and an archive from
 * which the objects can be rebuilt. For the first, an envelope nests its data, which nests the
 * item, and each nested result is checked for valid JSON before it is inserted. For the second,
 * archive() stores a class name beside the encoded fields, and rvz_unarchiveObject uses that name
 * to create the object and let it read the fields back. Item classes call their parent's step
 * before their own, while the context parts are driven by field tables. Encoding and decoding must
 * use the same keys, or a value is lost on the way back.
 */
#include "sdk/telemetry/contracts.h"

#include <cmath>
#include <functional>

#include "sdk/core/logger.h"

namespace sdk {

namespace {

// Logged when a nested dictionary is left out of its parent; the parent itself is still produced.
constexpr const char* kNotSerializable =
    "[DodaruVAR] Some of the telemetry data was not NSJSONSerialization compatible and could not be serialized!";

// An absent value leaves the key out instead of writing null, while an empty string is present and
// is written.
void putString(RVZJson& dict, const char* key, const OptString& value) {
    if (value) dict[key] = *value;
}

// The same rule for numbers and JSON values. An optional that holds a JSON null counts as present,
// so null is written.
template <typename T>
void putValue(RVZJson& dict, const char* key, const std::optional<T>& value) {
    if (value) dict[key] = *value;
}

// Overwrites out in every case: a missing key or a value of another type clears it. Defaults set
// by a constructor therefore don't survive decoding when the archive lacks the key.
void readString(const RVZJson& coder, const char* key, OptString& out) {
    auto it = coder.find(key);
    out = (it != coder.end() && it->is_string()) ? OptString(it->get<std::string>()) : std::nullopt;
}

// Accepts floating-point numbers as well and converts them, so a stored 2.0 is read as 2. Anything
// that is not a number clears out.
void readInteger(const RVZJson& coder, const char* key, std::optional<std::int64_t>& out) {
    auto it = coder.find(key);
    out = (it != coder.end() && it->is_number()) ? std::optional<std::int64_t>(it->get<std::int64_t>())
                                                 : std::nullopt;
}

// Takes a value of whatever kind except null, arrays and strings included. A null that putValue
// archived thus comes back as absent.
void readObject(const RVZJson& coder, const char* key, std::optional<RVZJson>& out) {
    auto it = coder.find(key);
    out = (it != coder.end() && !it->is_null()) ? std::optional<RVZJson>(*it) : std::nullopt;
}

// The context parts: (key, archive name, member) tables.
template <typename T>
struct PartField {
    // Key in the dictionary that is sent.
    const char* key;
    // Key in the archive. It is separate from the sent key, so changing one does not affect the
    // other.
    const char* archiveKey;
    // Pointer to the string member, applied to a part with .* so that one loop serves each table.
    OptString T::*member;
};

// The table is taken by reference to an array, which lets the compiler deduce N and the loop cover
// exactly its rows. A part with no values set gives an empty object.
template <typename T, std::size_t N>
RVZJson serializePart(const T& part, const PartField<T> (&fields)[N]) {
    RVZJson dict = RVZJson::object();
    for (const auto& f : fields) putString(dict, f.key, part.*(f.member));
    return dict;
}

// Adds to the given coder without clearing it, so the "$class" entry that archive() wrote first is
// kept.
template <typename T, std::size_t N>
void encodePart(const T& part, const PartField<T> (&fields)[N], RVZJson& coder) {
    for (const auto& f : fields) putString(coder, f.archiveKey, part.*(f.member));
}

// Goes through readString, so each member in the table is either set from the archive or cleared;
// no earlier value remains.
template <typename T, std::size_t N>
void decodePart(T& part, const PartField<T> (&fields)[N], const RVZJson& coder) {
    for (const auto& f : fields) readString(coder, f.archiveKey, part.*(f.member));
}

// A member without a row in its table is neither sent nor archived, so a new string member of a
// part needs a row here or in the matching table below.
const PartField<RVZApplication> kApplicationFields[] = {
    {"rv.application.ver", "self.version", &RVZApplication::version},
    {"rv.application.build", "self.build", &RVZApplication::build},
    {"rv.application.typeId", "self.typeId", &RVZApplication::typeId},
};

// The two names of a row can differ by more than their prefix: deviceId is sent as "rv.device.id"
// but archived as "self.deviceId".
const PartField<RVZDevice> kDeviceFields[] = {
    {"rv.device.id", "self.deviceId", &RVZDevice::deviceId},
    {"rv.device.ip", "self.ip", &RVZDevice::ip},
    {"rv.device.language", "self.language", &RVZDevice::language},
    {"rv.device.locale", "self.locale", &RVZDevice::locale},
    {"rv.device.model", "self.model", &RVZDevice::model},
    {"rv.device.network", "self.network", &RVZDevice::network},
    {"rv.device.networkName", "self.networkName", &RVZDevice::networkName},
    {"rv.device.oemName", "self.oemName", &RVZDevice::oemName},
    {"rv.device.os", "self.os", &RVZDevice::os},
    {"rv.device.osVersion", "self.osVersion", &RVZDevice::osVersion},
    {"rv.device.roleInstance", "self.roleInstance", &RVZDevice::roleInstance},
    {"rv.device.roleName", "self.roleName", &RVZDevice::roleName},
    {"rv.device.screenResolution", "self.screenResolution", &RVZDevice::screenResolution},
    {"rv.device.type", "self.type", &RVZDevice::type},
    {"rv.device.machineName", "self.machineName", &RVZDevice::machineName},
    {"rv.device.vmName", "self.vmName", &RVZDevice::vmName},
};

const PartField<RVZInternal> kInternalFields[] = {
    {"rv.internal.sdkVersion", "self.sdkVersion", &RVZInternal::sdkVersion},
    {"rv.internal.agentVersion", "self.agentVersion", &RVZInternal::agentVersion},
};

// isFirst and isNew are optional strings like the rest, so they appear in the JSON as quoted text,
// not as booleans.
const PartField<RVZSession> kSessionFields[] = {
    {"rv.session.id", "self.sessionId", &RVZSession::sessionId},
    {"rv.session.isFirst", "self.isFirst", &RVZSession::isFirst},
    {"rv.session.isNew", "self.isNew", &RVZSession::isNew},
};

// isEqualToUser keeps its own list of members, so a member added here must be added there too if
// it is to count in the comparison.
const PartField<RVZUser> kUserFields[] = {
    {"rv.user.accountAcquisitionDate", "self.accountAcquisitionDate", &RVZUser::accountAcquisitionDate},
    {"rv.user.accountId", "self.accountId", &RVZUser::accountId},
    {"rv.user.userAgent", "self.userAgent", &RVZUser::userAgent},
    {"rv.user.id", "self.userId", &RVZUser::userId},
    {"rv.user.storeRegion", "self.storeRegion", &RVZUser::storeRegion},
    {"rv.user.authUserId", "self.authUserId", &RVZUser::authUserId},
    {"rv.user.anonUserAcquisitionDate", "self.anonUserAcquisitionDate", &RVZUser::anonUserAcquisitionDate},
    {"rv.user.authUserAcquisitionDate", "self.authUserAcquisitionDate", &RVZUser::authUserAcquisitionDate},
};

}  // namespace

// Decodes the text one code point at a time and stops at the first malformed sequence. Empty text
// is valid, and so are zero bytes, because the length comes from the string and not from a
// terminator.
bool rvz_isValidUTF8(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // The high bits of the lead byte give the sequence length, and its remaining bits begin
        // the code point.
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            // Reached by a continuation byte with no lead byte before it (0x80 to 0xBF) and by
            // 0xF8 and above.
            return false;
        }
        // A sequence cut off by the end of the text is invalid. Testing this first keeps the loop
        // below from reading past the end.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits. For C3 A9, cp starts as 3 and becomes (3 << 6)
            // | 0x29 = 0xE9. For C0 80 it ends as 0, which the test below rejects as overlong.
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Tells whether a value can be written as JSON text, going down through nested objects and arrays.
// Despite the name, a plain string, number, boolean or null at the top is accepted too.
bool rvz_isValidJSONObject(const RVZJson& value) {
    switch (value.type()) {
        case RVZJson::value_t::object:
            for (const auto& [key, item] : value.items())
                if (!rvz_isValidUTF8(key) || !rvz_isValidJSONObject(item)) return false;
            return true;
        case RVZJson::value_t::array:
            for (const auto& item : value)
                if (!rvz_isValidJSONObject(item)) return false;
            return true;
        case RVZJson::value_t::string:
            return rvz_isValidUTF8(value.get_ref<const std::string&>());
        case RVZJson::value_t::number_float:
            // JSON has no notation for NaN or the infinities.
            return std::isfinite(value.get<double>());
        case RVZJson::value_t::number_integer:
        case RVZJson::value_t::number_unsigned:
        case RVZJson::value_t::boolean:
        case RVZJson::value_t::null:
            return true;
        default:
            return false;  // binary and discarded values have no JSON text
    }
}

RVZJson RVZTelemetryObject::archive() const {
    RVZJson coder = RVZJson::object();
    // rvz_unarchiveObject needs this entry to choose the class. It is written before the fields,
    // which are then added to the same object.
    coder["$class"] = className();
    encodeWithCoder(coder);
    return coder;
}

// Rebuilds an object from what archive() produced. Input that is not an object, has no string
// under "$class" or names an unlisted class gives nullptr, so callers must expect null.
std::shared_ptr<RVZTelemetryObject> rvz_unarchiveObject(const RVZJson& archive) {
    if (!archive.is_object()) return nullptr;
    auto it = archive.find("$class");
    if (it == archive.end() || !it->is_string()) return nullptr;
    // The classes that can be restored, each with a factory for a default object. A new archivable
    // class needs a row, or its archives come back as null. The table is built once, on the first
    // call that gets this far.
    static const std::pair<const char*, std::function<std::shared_ptr<RVZTelemetryObject>()>> kClasses[] = {
        {"RVZTelemetryObject", [] { return std::make_shared<RVZTelemetryObject>(); }},
        {"RVZTelemetryData", [] { return std::make_shared<RVZTelemetryData>(); }},
        {"RVZDomain", [] { return std::make_shared<RVZDomain>(); }},
        {"RVZSessionStateData", [] { return std::make_shared<RVZSessionStateData>(); }},
        {"RVZEventData", [] { return std::make_shared<RVZEventData>(); }},
        {"RVZBase", [] { return std::make_shared<RVZBase>(); }},
        {"RVZData", [] { return std::make_shared<RVZData>(); }},
        {"RVZEnvelope", [] { return std::make_shared<RVZEnvelope>(); }},
        {"RVZApplication", [] { return std::make_shared<RVZApplication>(); }},
        {"RVZDevice", [] { return std::make_shared<RVZDevice>(); }},
        {"RVZInternal", [] { return std::make_shared<RVZInternal>(); }},
        {"RVZSession", [] { return std::make_shared<RVZSession>(); }},
        {"RVZUser", [] { return std::make_shared<RVZUser>(); }},
    };
    const std::string& name = it->get_ref<const std::string&>();
    for (const auto& [className, make] : kClasses) {
        if (name == className) {
            auto object = make();
            // Decoding runs after the default constructor, so fields the archive lacks end up
            // cleared where the read helpers handle them, not at their constructor values.
            object->initWithCoder(archive);
            return object;
        }
    }
    return nullptr;
}

// ---- items ----

RVZJson RVZTelemetryData::serializeToDictionary() const {
    // name_ is archived but not written here; RVZEventData adds it to its own dictionary.
    RVZJson dict = RVZTelemetryObject::serializeToDictionary();
    putValue(dict, "ver", version_);
    return dict;
}

// Writes the parent's fields and then its own, under the keys that initWithCoder reads back.
void RVZTelemetryData::encodeWithCoder(RVZJson& coder) const {
    RVZTelemetryObject::encodeWithCoder(coder);
    putValue(coder, "self.version", version_);
    putString(coder, "self.name", name_);
}

void RVZTelemetryData::initWithCoder(const RVZJson& coder) {
    RVZTelemetryObject::initWithCoder(coder);
    readInteger(coder, "self.version", version_);
    readString(coder, "self.name", name_);
}

std::string RVZTelemetryData::debugDescription() const {
    // An item of class RVZEventData named tap gives <RVZEventData Dizovarez.Telemetry.Event
    // "tap">. Without a name the quoted part is left out. The channel logs this text for a dropped
    // item.
    return std::string("<") + className() + " " + envelopeTypeName().value_or("") +
           (name_ ? " \"" + *name_ + "\"" : std::string()) + ">";
}

void RVZDomain::encodeWithCoder(RVZJson& coder) const {
    RVZTelemetryData::encodeWithCoder(coder);
    // These keys start with an underscore, and the subclasses below store the same two names again
    // under keys of their own.
    putString(coder, "_envelopeTypeName", envelopeTypeName_);
    putString(coder, "_dataTypeName", dataTypeName_);
}

void RVZDomain::initWithCoder(const RVZJson& coder) {
    RVZTelemetryData::initWithCoder(coder);
    readString(coder, "_envelopeTypeName", envelopeTypeName_);
    readString(coder, "_dataTypeName", dataTypeName_);
}

// The type names end up in the envelope: the channel copies envelopeTypeName_ to the envelope's
// name and dataTypeName_ to the data's baseType.
RVZSessionStateData::RVZSessionStateData() {
    envelopeTypeName_ = "Dizovarez.Telemetry.SessionState";
    dataTypeName_ = "SessionStateData";
    version_ = 2;
}

RVZJson RVZSessionStateData::serializeToDictionary() const {
    RVZJson dict = RVZDomain::serializeToDictionary();
    // The state is not optional, so it is written even when it is 0.
    dict["state"] = static_cast<std::int32_t>(state_);
    return dict;
}

void RVZSessionStateData::encodeWithCoder(RVZJson& coder) const {
    RVZDomain::encodeWithCoder(coder);
    // The names now stand in the archive twice, here and under the underscore keys of RVZDomain.
    // Both are read back, so both have to be kept.
    putString(coder, "envelopeTypeName", envelopeTypeName_);
    putString(coder, "dataTypeName", dataTypeName_);
    coder["self.state"] = static_cast<std::int32_t>(state_);
}

void RVZSessionStateData::initWithCoder(const RVZJson& coder) {
    RVZDomain::initWithCoder(coder);
    // These reads come after the parent's and replace its result. An archive with only the
    // underscore keys would leave both names absent.
    readString(coder, "envelopeTypeName", envelopeTypeName_);
    readString(coder, "dataTypeName", dataTypeName_);
    std::optional<std::int64_t> state;
    readInteger(coder, "self.state", state);
    // A missing or non-numeric state is restored as 0.
    state_ = static_cast<std::int32_t>(state.value_or(0));
}

RVZEventData::RVZEventData() {
    envelopeTypeName_ = "Dizovarez.Telemetry.Event";
    dataTypeName_ = "EventData";
    version_ = 2;
    // Both start as empty objects, not absent, so an event without properties or measurements
    // still sends {} for each.
    properties_ = RVZJson::object();
    measurements_ = RVZJson::object();
}

RVZJson RVZEventData::serializeToDictionary() const {
    RVZJson dict = RVZDomain::serializeToDictionary();
    // Adds the name that the parent classes leave out of the dictionary.
    putString(dict, "name", name_);
    putValue(dict, "properties", properties_);
    putValue(dict, "measurements", measurements_);
    return dict;
}

void RVZEventData::encodeWithCoder(RVZJson& coder) const {
    RVZDomain::encodeWithCoder(coder);
    // Unlike RVZSessionStateData, the keys here carry the "self." prefix, so the two classes'
    // archives are not interchangeable.
    putString(coder, "self.envelopeTypeName", envelopeTypeName_);
    putString(coder, "self.dataTypeName", dataTypeName_);
    // The parent has already stored the version under this key; writing it again puts the same
    // value there.
    putValue(coder, "self.version", version_);
    putValue(coder, "self.properties", properties_);
    putValue(coder, "self.measurements", measurements_);
}

void RVZEventData::initWithCoder(const RVZJson& coder) {
    RVZDomain::initWithCoder(coder);
    // As in the session class, these second reads decide the final type names, whatever the parent
    // found under its own keys.
    readString(coder, "self.envelopeTypeName", envelopeTypeName_);
    readString(coder, "self.dataTypeName", dataTypeName_);
    readInteger(coder, "self.version", version_);
    // A missing or null entry leaves the member absent, which drops the key from the sent
    // dictionary instead of sending {}.
    readObject(coder, "self.properties", properties_);
    readObject(coder, "self.measurements", measurements_);
}

// baseType names the kind of item that RVZData places beside it under "baseData".
RVZJson RVZBase::serializeToDictionary() const {
    RVZJson dict = RVZTelemetryData::serializeToDictionary();
    putString(dict, "baseType", baseType_);
    return dict;
}

void RVZBase::encodeWithCoder(RVZJson& coder) const {
    RVZTelemetryData::encodeWithCoder(coder);
    putString(coder, "self.baseType", baseType_);
}

void RVZBase::initWithCoder(const RVZJson& coder) {
    RVZTelemetryData::initWithCoder(coder);
    readString(coder, "self.baseType", baseType_);
}

RVZJson RVZData::serializeToDictionary() const {
    RVZJson dict = RVZBase::serializeToDictionary();
    if (baseData_) {
        RVZJson item = baseData_->serializeToDictionary();
        // An item with invalid UTF-8 or a non-finite number loses only its "baseData"; version and
        // type are still sent. Left in, such text would make the channel's dump of the whole
        // envelope fail and turn the line into "{}".
        if (rvz_isValidJSONObject(item))
            dict["baseData"] = std::move(item);
        else
            RVZ_LOG_ERROR("%s", kNotSerializable);
    }
    return dict;
}

void RVZData::encodeWithCoder(RVZJson& coder) const {
    RVZBase::encodeWithCoder(coder);
    // The item is stored as a complete archive with its own "$class", so its concrete type can be
    // recovered.
    if (baseData_) coder["self.baseData"] = baseData_->archive();
}

void RVZData::initWithCoder(const RVZJson& coder) {
    RVZBase::initWithCoder(coder);
    auto it = coder.find("self.baseData");
    // The result is null when the key is missing, the nested archive can't be restored, or the
    // restored object is not an RVZTelemetryData. A previous item is replaced in each case.
    baseData_ = it == coder.end() ? nullptr : std::dynamic_pointer_cast<RVZTelemetryData>(rvz_unarchiveObject(*it));
}

// ---- envelope ----

RVZJson RVZEnvelope::serializeToDictionary() const {
    // Only the fields that are set appear. The channel fills in time, iKey, tags, data and name,
    // and leaves the others as the envelope's construction set them.
    RVZJson dict = RVZTelemetryObject::serializeToDictionary();
    putValue(dict, "ver", version);
    putString(dict, "name", name);
    putString(dict, "time", time);
    putValue(dict, "sampleRate", sampleRate);
    putString(dict, "seq", seq);
    putString(dict, "iKey", iKey);
    putValue(dict, "flags", flags);
    putString(dict, "deviceId", deviceId);
    putString(dict, "os", os);
    putString(dict, "osVer", osVer);
    putString(dict, "appId", appId);
    putString(dict, "appVer", appVer);
    putString(dict, "userId", userId);
    putValue(dict, "tags", tags);
    if (data) {
        RVZJson d = data->serializeToDictionary();
        // RVZData has already checked its item, so for that class this test mainly guards what
        // surrounds it, such as the baseType string. A failure drops "data" and keeps the rest of
        // the envelope.
        if (rvz_isValidJSONObject(d))
            dict["data"] = std::move(d);
        else
            RVZ_LOG_ERROR("%s", kNotSerializable);
    }
    return dict;
}

void RVZEnvelope::encodeWithCoder(RVZJson& coder) const {
    RVZTelemetryObject::encodeWithCoder(coder);
    putValue(coder, "self.version", version);
    putString(coder, "self.name", name);
    putString(coder, "self.time", time);
    putValue(coder, "self.sampleRate", sampleRate);
    putString(coder, "self.seq", seq);
    putString(coder, "self.iKey", iKey);
    putValue(coder, "self.flags", flags);
    putString(coder, "self.deviceId", deviceId);
    putString(coder, "self.os", os);
    putString(coder, "self.osVer", osVer);
    putString(coder, "self.appId", appId);
    putString(coder, "self.appVer", appVer);
    putString(coder, "self.userId", userId);
    putValue(coder, "self.tags", tags);
    // Stored as a nested archive for the same reason as the item inside RVZData: the "$class"
    // entry selects the type on reading.
    if (data) coder["self.data"] = data->archive();
}

void RVZEnvelope::initWithCoder(const RVZJson& coder) {
    RVZTelemetryObject::initWithCoder(coder);
    readInteger(coder, "self.version", version);
    readString(coder, "self.name", name);
    readString(coder, "self.time", time);
    // Read in place because the helpers cover only strings, integers and JSON values. An integer
    // is accepted too, so 100 becomes 100.0.
    auto rate = coder.find("self.sampleRate");
    sampleRate = (rate != coder.end() && rate->is_number()) ? std::optional<double>(rate->get<double>())
                                                            : std::nullopt;
    readString(coder, "self.seq", seq);
    readString(coder, "self.iKey", iKey);
    readInteger(coder, "self.flags", flags);
    readString(coder, "self.deviceId", deviceId);
    readString(coder, "self.os", os);
    readString(coder, "self.osVer", osVer);
    readString(coder, "self.appId", appId);
    readString(coder, "self.appVer", appVer);
    readString(coder, "self.userId", userId);
    readObject(coder, "self.tags", tags);
    auto it = coder.find("self.data");
    // Only an object derived from RVZBase is kept, RVZData among them; anything else leaves data
    // null.
    data = it == coder.end() ? nullptr : std::dynamic_pointer_cast<RVZBase>(rvz_unarchiveObject(*it));
}

// ---- context parts ----

#define RVZ_PART_IMPL(Class, table)                                                                   \
    RVZJson Class::serializeToDictionary() const { return serializePart(*this, table); }             \
    void Class::encodeWithCoder(RVZJson& coder) const { encodePart(*this, table, coder); }            \
    void Class::initWithCoder(const RVZJson& coder) { decodePart(*this, table, coder); }

// Each line defines the three conversion methods of one part from its table. Unlike the item
// classes, these methods do not call a parent's version, so a field added to RVZTelemetryObject's
// own methods would not reach them.
RVZ_PART_IMPL(RVZApplication, kApplicationFields)
RVZ_PART_IMPL(RVZDevice, kDeviceFields)
RVZ_PART_IMPL(RVZInternal, kInternalFields)
RVZ_PART_IMPL(RVZSession, kSessionFields)
RVZ_PART_IMPL(RVZUser, kUserFields)

#undef RVZ_PART_IMPL

bool RVZUser::isEqualToUser(const RVZTelemetryObject* other) const {
    // The same object is equal to itself without comparing members.
    if (other == this) return true;
    // The cast gives null both for a null argument and for an object that is not an RVZUser, and
    // either one counts as unequal.
    const auto* user = dynamic_cast<const RVZUser*>(other);
    if (!user) return false;
    // Compared in this order, stopping at the first difference.
    static const OptString RVZUser::*const kOrder[] = {
        &RVZUser::userId,  &RVZUser::authUserId, &RVZUser::accountId,
        &RVZUser::anonUserAcquisitionDate, &RVZUser::authUserAcquisitionDate, &RVZUser::accountAcquisitionDate,
        &RVZUser::userAgent, &RVZUser::storeRegion,
    };
    // The members are optionals: two absent values are equal, but an absent value differs from an
    // empty string.
    for (auto member : kOrder)
        if (this->*member != user->*member) return false;
    return true;
}

}  // namespace sdk
