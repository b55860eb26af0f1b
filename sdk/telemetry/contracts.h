#pragma once
// The telemetry contracts: value classes whose dictionaries become the JSON the telemetry service
// receives. The envelope wraps one item (a session-state change or a named event) in a data object
// with its type name, and carries the context parts' flat "rv.*" keys as its tags.
//
// serializeToDictionary() asks the base class first and then adds the class's own keys in a fixed
// order; a field that is not set leaves no key (never a JSON null). Every class can also be written
// to and read from an archive (a JSON object with "self.<field>" keys and a "$class" name); only the
// user is ever stored.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sdk {

using OptString = std::optional<std::string>;
using RVZJson = nlohmann::ordered_json;

// A JSON value the service can read: objects with string keys, arrays, strings of valid UTF-8,
// finite numbers, booleans and null.
bool rvz_isValidJSONObject(const RVZJson& value);
bool rvz_isValidUTF8(const std::string& text);

class RVZTelemetryObject {
  public:
    virtual ~RVZTelemetryObject() = default;
    virtual RVZJson serializeToDictionary() const { return RVZJson::object(); }
    // The archive's class name ("$class").
    virtual const char* className() const { return "RVZTelemetryObject"; }
    // Writes the archive keys (base class first); reads them back, a missing key leaving the field absent.
    virtual void encodeWithCoder(RVZJson& /*coder*/) const {}
    virtual void initWithCoder(const RVZJson& /*coder*/) {}
    // The whole archive: {"$class": ..., keys...}.
    RVZJson archive() const;
};

// The object archived in `archive`, by its "$class"; nullptr for an unknown class or a non-object.
std::shared_ptr<RVZTelemetryObject> rvz_unarchiveObject(const RVZJson& archive);

// Base of everything that travels inside an envelope's "data".
class RVZTelemetryData : public RVZTelemetryObject {
  public:
    virtual OptString envelopeTypeName() const { return std::nullopt; }
    virtual OptString dataTypeName() const { return std::nullopt; }

    const std::optional<std::int64_t>& version() const { return version_; }
    void setVersion(std::optional<std::int64_t> v) { version_ = v; }
    const OptString& name() const { return name_; }
    void setName(OptString n) { name_ = std::move(n); }
    const std::optional<RVZJson>& properties() const { return properties_; }
    void setProperties(std::optional<RVZJson> p) { properties_ = std::move(p); }

    RVZJson serializeToDictionary() const override;
    const char* className() const override { return "RVZTelemetryData"; }
    void encodeWithCoder(RVZJson& coder) const override;
    void initWithCoder(const RVZJson& coder) override;
    // A short description for log lines.
    std::string debugDescription() const;

  protected:
    std::optional<std::int64_t> version_;
    OptString name_;
    std::optional<RVZJson> properties_;
};

class RVZDomain : public RVZTelemetryData {
  public:
    OptString envelopeTypeName() const override { return envelopeTypeName_; }
    OptString dataTypeName() const override { return dataTypeName_; }
    const char* className() const override { return "RVZDomain"; }
    void encodeWithCoder(RVZJson& coder) const override;
    void initWithCoder(const RVZJson& coder) override;

  protected:
    OptString envelopeTypeName_ = std::string("Dizovarez.Telemetry.Domain");
    OptString dataTypeName_ = std::string("Domain");
};

// A session changed state; the library sends only 0, the start of a session.
class RVZSessionStateData : public RVZDomain {
  public:
    RVZSessionStateData();
    std::int64_t state() const { return state_; }
    void setState(std::int64_t s) { state_ = s; }

    RVZJson serializeToDictionary() const override;
    const char* className() const override { return "RVZSessionStateData"; }
    void encodeWithCoder(RVZJson& coder) const override;
    void initWithCoder(const RVZJson& coder) override;

  private:
    std::int64_t state_ = 0;
};

// A named custom event with properties and measurements (JSON objects).
class RVZEventData : public RVZDomain {
  public:
    RVZEventData();
    const std::optional<RVZJson>& measurements() const { return measurements_; }
    void setMeasurements(std::optional<RVZJson> m) { measurements_ = std::move(m); }

    RVZJson serializeToDictionary() const override;
    const char* className() const override { return "RVZEventData"; }
    void encodeWithCoder(RVZJson& coder) const override;
    void initWithCoder(const RVZJson& coder) override;

  private:
    std::optional<RVZJson> measurements_;
};

class RVZBase : public RVZTelemetryData {
  public:
    const OptString& baseType() const { return baseType_; }
    void setBaseType(OptString t) { baseType_ = std::move(t); }
    RVZJson serializeToDictionary() const override;
    const char* className() const override { return "RVZBase"; }
    void encodeWithCoder(RVZJson& coder) const override;
    void initWithCoder(const RVZJson& coder) override;

  private:
    OptString baseType_;
};

// The envelope's "data": the item's type name and the item itself.
class RVZData : public RVZBase {
  public:
    const std::shared_ptr<RVZTelemetryData>& baseData() const { return baseData_; }
    void setBaseData(std::shared_ptr<RVZTelemetryData> d) { baseData_ = std::move(d); }
    // "baseData" is written only when the item's dictionary is valid JSON; otherwise it is left out
    // and an error is logged.
    RVZJson serializeToDictionary() const override;
    const char* className() const override { return "RVZData"; }
    void encodeWithCoder(RVZJson& coder) const override;
    void initWithCoder(const RVZJson& coder) override;

  private:
    std::shared_ptr<RVZTelemetryData> baseData_;
};

// One telemetry record as sent.
class RVZEnvelope : public RVZTelemetryObject {
  public:
    std::optional<std::int64_t> version = 1;
    OptString name;
    OptString time;
    std::optional<double> sampleRate = 100.0;
    OptString seq;
    OptString iKey;
    std::optional<std::int64_t> flags;
    OptString deviceId;
    OptString os;
    OptString osVer;
    OptString appId;
    OptString appVer;
    OptString userId;
    std::optional<RVZJson> tags = RVZJson::object();  // string to string
    std::shared_ptr<RVZBase> data;

    RVZJson serializeToDictionary() const override;
    const char* className() const override { return "RVZEnvelope"; }
    void encodeWithCoder(RVZJson& coder) const override;
    void initWithCoder(const RVZJson& coder) override;
};

// The context parts: string fields written under flat tag keys, each only when set.
#define RVZ_CONTEXT_PART(Class)                                          \
    RVZJson serializeToDictionary() const override;                      \
    const char* className() const override { return #Class; }           \
    void encodeWithCoder(RVZJson& coder) const override;                 \
    void initWithCoder(const RVZJson& coder) override;

class RVZApplication : public RVZTelemetryObject {
  public:
    OptString version, build, typeId;
    RVZ_CONTEXT_PART(RVZApplication)
};

class RVZDevice : public RVZTelemetryObject {
  public:
    OptString deviceId, ip, language, locale, model, network, networkName, oemName, os, osVersion,
        roleInstance, roleName, screenResolution, type, machineName, vmName;
    RVZ_CONTEXT_PART(RVZDevice)
};

class RVZInternal : public RVZTelemetryObject {
  public:
    OptString sdkVersion, agentVersion;
    RVZ_CONTEXT_PART(RVZInternal)
};

class RVZSession : public RVZTelemetryObject {
  public:
    OptString sessionId;
    OptString isFirst;  // "true" or "false"
    OptString isNew;    // "true" or "false"
    RVZ_CONTEXT_PART(RVZSession)
};

class RVZUser : public RVZTelemetryObject {
  public:
    OptString accountAcquisitionDate, accountId, userAgent, userId, storeRegion, authUserId,
        anonUserAcquisitionDate, authUserAcquisitionDate;
    RVZ_CONTEXT_PART(RVZUser)

    // True for the same user: every field equal, a field absent on both sides counting as equal.
    bool isEqualToUser(const RVZTelemetryObject* other) const;
};

#undef RVZ_CONTEXT_PART

}  // namespace sdk
