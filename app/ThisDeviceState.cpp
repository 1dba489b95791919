/*
 * Joins the settings, the session engine, the device identity and the UI texts into one object
 * that QML can read and act on. Most getters read the services directly, while the local address
 * and the passphrase flag are cached results of background reads. Service changes come back as
 * signals posted to the main queue. Slow identity work runs in two steps: a first lambda that uses
 * only its captures, then a second that receives this object and updates state, logs and signals.
 * Actions that affect hosting store their change first and then call startHostAgent.
 */
#include "ThisDeviceState.h"

#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>
#include <QStringList>
#include <exception>

#include "AppState.h"
#include "Models/TypedEntry.h"
#include "Platform/TcpPortProbe.h"
#include "QtString.h"
#include "Support/Text.h"
#include "UiState.h"

namespace zr {

ThisDeviceState::ThisDeviceState(AppServices services, UiState& ui, BackgroundWork& background)
    : services_(std::move(services))
    , ui_(ui)
    , background_(background)
{
    // Subscribing comes before the first reads, so no later service change goes unnoticed.
    bindServices();
    refreshHostFacts();
}

ThisDeviceState::~ThisDeviceState() = default; // the subscriptions end with their member

ThisDeviceState* ThisDeviceState::create(QQmlEngine* engine, QJSEngine* /*scriptEngine*/)
{
    return AppState::exposedPart(engine, &AppState::thisDevice);
}

void ThisDeviceState::forward(void (ThisDeviceState::*signal)())
{
    // The task may run after this object is gone; the QPointer is null then and nothing is
    // emitted.
    services_.mainQueue->post([self = QPointer<ThisDeviceState>(this), signal] {
        if (self) {
            (self.data()->*signal)();
        }
    });
}

void ThisDeviceState::bindServices()
{
    auto& settings = *services_.settings;
    auto& engine = *services_.sessionEngine;
    const auto on = [this](auto& published, void (ThisDeviceState::*signal)()) {
        subscriptions_.push_back(published.subscribe([this, signal](const auto&) { forward(signal); }));
    };
    on(settings.deviceDisplayName, &ThisDeviceState::deviceDisplayNameChanged);
    on(settings.directListenPort, &ThisDeviceState::directListenPortChanged);
    on(settings.allowIncomingConnections, &ThisDeviceState::allowIncomingConnectionsChanged);
    on(settings.hostAlias, &ThisDeviceState::hostAliasChanged);
    on(engine.isHostListenerRunning, &ThisDeviceState::isHostListenerRunningChanged);
    on(engine.hostListenerFailure, &ThisDeviceState::hostListenerProblemChanged);
    on(engine.relayClient()->isConnectedToRelay(), &ThisDeviceState::isConnectedToRelayChanged);
    on(engine.relayClient()->relayStatusText(), &ThisDeviceState::relayStatusTextChanged);
    // The problem text is translated when it is read, so a language change makes the shown text
    // stale although the failure itself is unchanged.
    connect(&ui_, &UiState::languageChanged, this, &ThisDeviceState::hostListenerProblemChanged);
    connect(&ui_, &UiState::languageChanged, this, [this] {
        // Only while waiting does deviceID return a translated sentence; a real ID does not depend
        // on the language.
        if (waitingForKeyring_) {
            Q_EMIT deviceIDChanged();
        }
    });
}

QString ThisDeviceState::deviceID() const
{
    // While waiting, the identity is not touched at all. A lock that shows up only during the call
    // ends in the same text, because the empty handler falls through to the last return.
    if (!waitingForKeyring_) {
        try {
            return qt(services_.identity->deviceID());
        } catch (const DeviceIdentityManager::KeyringLocked&) {
        }
    }
    return ui_.text("status.keyring_locked");
}

QString ThisDeviceState::publicKeyBase64() const
{
    if (!waitingForKeyring_) {
        try {
            return qt(services_.identity->publicKeyBase64());
        } catch (const DeviceIdentityManager::KeyringLocked&) {
        }
    }
    // Empty, unlike deviceID, which returns an explanation: a caller can tell that there is no
    // key.
    return {};
}

void ThisDeviceState::setWaitingForKeyring(bool waiting)
{
    if (waiting != waitingForKeyring_) {
        waitingForKeyring_ = waiting;
        // This one signal serves the ID, the public key and the waiting flag, which all change
        // together.
        Q_EMIT deviceIDChanged();
    }
}

QString ThisDeviceState::deviceDisplayName() const
{
    return qt(services_.settings->deviceDisplayName.get());
}

QString ThisDeviceState::hostAlias() const
{
    return qt(services_.settings->hostAlias.get());
}

bool ThisDeviceState::allowIncomingConnections() const
{
    return services_.settings->allowIncomingConnections.get();
}

bool ThisDeviceState::isHostListenerRunning() const
{
    return services_.sessionEngine->isHostListenerRunning.value();
}

QString ThisDeviceState::hostListenerProblem() const
{
    const auto& failure = services_.sessionEngine->hostListenerFailure.value();
    return failure ? ui_.text("status.listener_failed", {*failure}) : QString();
}

bool ThisDeviceState::isConnectedToRelay() const
{
    return services_.sessionEngine->relayClient()->isConnectedToRelay().value();
}

QString ThisDeviceState::relayStatusText() const
{
    return qt(services_.sessionEngine->relayClient()->relayStatusText().value());
}

int ThisDeviceState::directListenPort() const
{
    return services_.settings->directListenPort.get();
}

RemoteDevice ThisDeviceState::localDevice() const
{
    RemoteDevice device;
    if (!waitingForKeyring_) {
        try {
            device.id = services_.identity->deviceID();
            device.publicKeyBase64 = services_.identity->publicKeyBase64();
        } catch (const DeviceIdentityManager::KeyringLocked&) {
            // No ID until the keyring is unlocked: the record says nothing rather than a new one.
        }
    }
    device.name = services_.settings->deviceDisplayName.get();
    device.osVersion = services_.osVersion;
    device.architecture = services_.architecture;
    device.status
        = services_.sessionEngine->isHostListenerRunning.value() ? DeviceStatus::online : DeviceStatus::offline;
    device.lastSeen = services_.clock->now();
    device.isFavorite = false;
    device.isTrusted = true;
    device.directHost = "127.0.0.1";
    device.directPort = services_.settings->directListenPort.get();
    device.isLocalMachine = true;
    return device;
}

void ThisDeviceState::copyLocalDeviceID()
{
    // Without this check the clipboard would have no real ID to receive, since deviceID() gives a
    // sentence for display while the keyring is locked.
    if (waitingForKeyring_) {
        ui_.showToast(ui_.text("status.keyring_locked"), true);
        return;
    }
    const std::string id = services_.identity->deviceID();
    services_.pasteboard->setText(id);
    // Signals only when the mark goes from off to on; a repeated copy within the mark's time still
    // fills the clipboard and shows the toast.
    if (!copiedDeviceIDToast_) {
        copiedDeviceIDToast_ = true;
        Q_EMIT copiedDeviceIDToastChanged();
    }
    ui_.showToast(ui_.text("toast.copied_id", {id}), false);
    services_.scheduler->schedule(copiedMarkDuration, services_.mainQueue, [self = QPointer<ThisDeviceState>(this)] {
        // Each copy starts its own timer, so the flag is checked again. With copies at 0 s and 1.5
        // s, the first timer clears the mark at 2 s and the one due at 3.5 s finds nothing to do.
        if (self && self->copiedDeviceIDToast_) {
            self->copiedDeviceIDToast_ = false;
            Q_EMIT self->copiedDeviceIDToastChanged();
        }
    });
}

void ThisDeviceState::toggleIncomingAccess(bool enabled)
{
    // Stored before the host agent is started again, so that the agent meets the new choice. The
    // call is made for both on and off.
    services_.settings->allowIncomingConnections.set(enabled);
    services_.sessionEngine->startHostAgent();
    // Switching off also ends a session in which this machine is the host. A session in another
    // role goes on.
    if (!enabled && services_.sessionEngine->activeRole.value() == RemoteSessionEngine::Role::host) {
        services_.sessionEngine->disconnect(hostDisabledReason);
    }
    ui_.showToast(enabled ? ui_.text("toast.incoming_enabled") : ui_.text("toast.incoming_paused"), false);
}

void ThisDeviceState::setDeviceDisplayName(const QString& name)
{
    services_.settings->deviceDisplayName.set(name.toStdString());
}

void ThisDeviceState::notifyIdentityChanged()
{
    Q_EMIT deviceIDChanged();
}

void ThisDeviceState::rotateIdentity()
{
    background_.run<ThisDeviceState, bool>(
        this,
        [identity = services_.identity] {
            // A failure becomes false here, so the second lambda can show a toast; nothing is
            // logged or announced and the host side is not restarted.
            try {
                identity->rotateIdentity();
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        [](ThisDeviceState& self, bool rotated) {
            if (!rotated) {
                self.ui_.showToast(self.ui_.text("toast.identity_failed"), true);
                return;
            }
            self.services_.auditLogger->log(
                SecurityAuditEvent::Severity::warning, "security", "Device Ed25519 identity rotated");
            self.notifyIdentityChanged();
            // Peers must find the new ID: the relay registration and the advertisement carry it.
            self.services_.sessionEngine->startHostAgent();
        });
}

void ThisDeviceState::setUnattendedPassphrase(const QString& passphrase)
{
    // The text is copied into the work as a std::string, so the work does not depend on the
    // caller's QString.
    background_.run<ThisDeviceState, bool>(
        this,
        [identity = services_.identity, text = passphrase.toStdString()] {
            try {
                identity->setUnattendedPassphrase(text);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        [](ThisDeviceState& self, bool ok) {
            if (ok) {
                self.services_.auditLogger->log(
                    SecurityAuditEvent::Severity::info, "security", "Unattended passphrase updated (PBKDF2-SHA256)");
                // Starts another background read, so hasUnattendedPassphrase may still hold its
                // old value when passphraseFinished(true) arrives.
                self.readUnattendedPassphrase();
            }
            Q_EMIT self.passphraseFinished(ok);
        });
}

void ThisDeviceState::clearUnattendedPassphrase()
{
    background_.run<ThisDeviceState, bool>(
        this,
        [identity = services_.identity] {
            identity->clearUnattendedPassphrase();
            // The runner needs a result to hand over; this one carries no information and the
            // second lambda ignores it.
            return true;
        },
        [](ThisDeviceState& self, bool) {
            self.services_.auditLogger->log(
                SecurityAuditEvent::Severity::info, "security", "Unattended access disabled");
            self.readUnattendedPassphrase();
        });
}

void ThisDeviceState::readUnattendedPassphrase()
{
    background_.run<ThisDeviceState, bool>(
        this, [identity = services_.identity] { return identity->hasUnattendedPassphrase(); },
        [](ThisDeviceState& self, bool has) {
            // The cached flag changes only here, and a read that finds the same value emits
            // nothing. Code that sets or clears the passphrase must therefore ask for a new read.
            if (has != self.hasUnattendedPassphrase_) {
                self.hasUnattendedPassphrase_ = has;
                Q_EMIT self.hasUnattendedPassphraseChanged();
            }
        });
}

void ThisDeviceState::saveConnectionPorts(const QString& relayPortText, const QString& directPortText)
{
    auto& settings = *services_.settings;
    auto& engine = *services_.sessionEngine;
    QStringList skipped;
    // Keeps the toast short: a text of 16 characters is quoted whole, one of 20 shows its first 16
    // and an ellipsis.
    const auto quoted = [](const QString& text) {
        return QStringLiteral("\u201C") + (text.size() > 16 ? text.left(16) + QStringLiteral("\u2026") : text)
            + QStringLiteral("\u201D");
    };
    // The two ports are judged separately, so a bad relay port does not keep a good direct port
    // from being stored.
    if (const auto port = portFromText(relayPortText.toStdString())) {
        settings.relayPort.set(*port);
    } else {
        skipped << ui_.text("toast.relay_port_invalid", {quoted(relayPortText).toStdString()});
    }
    if (const auto port = portFromText(directPortText.toStdString())) {
        // The listener reads 0 as its default port.
        const std::uint16_t effective = *port != 0 ? *port : RemoteSessionEngine::defaultListenPort;
        // The port this program already listens on would look taken by its own listener, so it is
        // not probed. For an entry of 0 the default port is probed, but 0 is what gets stored.
        if (effective != engine.listeningPort() && tcpPortTaken(effective)) {
            skipped << ui_.text("toast.direct_port_taken", {std::to_string(effective)});
        } else {
            settings.directListenPort.set(*port);
        }
    } else {
        skipped << ui_.text("toast.direct_port_invalid", {quoted(directPortText).toStdString()});
    }
    // Runs even if both texts were skipped.
    engine.startHostAgent();
    if (skipped.isEmpty()) {
        ui_.showToast(ui_.text("toast.ports_saved"), false);
    } else {
        ui_.showToast(ui_.text("toast.not_saved", {skipped.join(QStringLiteral("; ")).toStdString()}), true);
    }
}

void ThisDeviceState::refreshHostFacts()
{
    readUnattendedPassphrase();
    // Numbers each read. If reads 1 and 2 are both under way and 1 lands last, its number no
    // longer matches the counter and its older address is dropped.
    const auto generation = ++hostFactsGeneration_;
    background_.run<ThisDeviceState, std::optional<std::string>>(
        this, [] { return RemoteSessionEngine::localIPv4Address(); },
        [generation](ThisDeviceState& self, const std::optional<std::string>& address) {
            // Only the newest read counts.
            if (generation != self.hostFactsGeneration_) {
                return;
            }
            // No address becomes an empty string, so losing the network also counts as a change
            // and is signalled.
            const QString text = address ? qt(*address) : QString();
            if (text != self.localIPv4Address_) {
                self.localIPv4Address_ = text;
                Q_EMIT self.hostFactsChanged();
            }
        });
}

void ThisDeviceState::saveHostSetup(const QString& alias, const QString& passphrase)
{
    // A second save during the derivation is ignored as a whole, its alias included.
    if (hostSetupBusy_) {
        return;
    }
    // The alias is stored in one normal form: "  My-PC " becomes "my-pc", and only spaces become
    // an empty alias.
    const QString storedAlias = qt(trimmedWhitespaceAndNewlines(alias.toStdString())).toLower();
    services_.settings->hostAlias.set(storedAlias.toStdString());
    // Takes the object as a parameter and holds the alias by value, because it may run either at
    // once or after this method has returned.
    const auto finish = [storedAlias](ThisDeviceState& self) {
        self.services_.sessionEngine->startHostAgent();
        // Without an alias the toast names the machine by its ID.
        const QString named = storedAlias.isEmpty() ? self.deviceID() : storedAlias;
        self.ui_.showToast(self.ui_.text("toast.host_setup_saved", {named.toStdString()}));
        Q_EMIT self.hostSetupFinished(true, QString());
    };
    // An empty field means no change: a passphrase set earlier stays, and the save ends within
    // this call without the busy state.
    if (passphrase.isEmpty()) {
        finish(*this);
        return;
    }
    hostSetupBusy_ = true;
    Q_EMIT hostSetupBusyChanged();
    // The derivation takes a noticeable moment and the secret store may block: not on the GUI thread.
    background_.run<ThisDeviceState, bool>(
        this,
        [identity = services_.identity, secret = passphrase.toStdString()] {
            try {
                identity->setUnattendedPassphrase(secret);
                return true;
            } catch (...) {
                return false;
            }
        },
        [finish](ThisDeviceState& self, bool ok) {
            // Cleared on success and failure alike, and before hostSetupFinished, so a handler of
            // that signal can save again at once.
            self.hostSetupBusy_ = false;
            Q_EMIT self.hostSetupBusyChanged();
            self.refreshHostFacts();
            if (ok) {
                finish(self);
            } else {
                Q_EMIT self.hostSetupFinished(false, self.ui_.text("settings.passphrase_too_short"));
            }
        });
}

} // namespace zr
