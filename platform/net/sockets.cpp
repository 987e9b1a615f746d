// Qt Network under the bridge's socket interfaces. Qt's blocking waits (waitForConnected,
// waitForReadyRead, waitForBytesWritten) serve the TCP client, each given a bound; the UDP
// server uses the readyRead signal, so its handler runs on the owning thread's event loop.
#include "platform/net/sockets.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QUdpSocket>
#include <iostream>

namespace kdb {

namespace {

constexpr qint64 kMaxDatagramSize = 65536;  // above any UDP payload over IPv4 or IPv6

int QtTimeout(int32_t ms) {
  return ms > 0 ? ms : -1;
}

std::string Utf8(const QString& text) {
  return text.toStdString();
}

TPeerAddress PeerOf(const QHostAddress& address, uint16_t port) {
  bool isIPv4 = false;
  quint32 ipv4 = address.toIPv4Address(&isIPv4);  // also unwraps IPv4-mapped IPv6 addresses
  QString text = isIPv4 ? QHostAddress(ipv4).toString() : address.toString();
  return TPeerAddress{Utf8(text), port};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TUDPServer

TUDPServer::TUDPServer() = default;

TUDPServer::~TUDPServer() {
  WriteActive(false);
  for (std::unique_ptr<QUdpSocket>& socket : FRetired) socket.release()->deleteLater();
}

bool TUDPServer::ReadActive() const {
  return FSocket != nullptr;
}

void TUDPServer::WriteActive(bool active) {
  if (active == ReadActive()) return;
  if (!active) {
    FSocket->close();
    if (FReadDepth > 0) {
      // Stopped while a datagram is delivered (from a handler, or from an event loop one of
      // them runs): the socket is still inside its signal and goes when the reading ends.
      FSocket->disconnect();
      FRetired.push_back(std::move(FSocket));
    } else {
      FSocket.reset();
    }
    return;
  }
  QHostAddress address;
  if (!address.setAddress(QString::fromStdString(FBindAddress)))
    throw ESocketError("Invalid local address \"" + FBindAddress + "\"");
  auto socket = std::make_unique<QUdpSocket>();
  // No address sharing: a second program on the same port must fail here, not steal datagrams.
  if (!socket->bind(address, FDefaultPort, QAbstractSocket::DontShareAddress))
    throw ESocketError("Could not bind UDP port " + std::to_string(FDefaultPort) + " on " + FBindAddress +
                       ": " + Utf8(socket->errorString()));
  QObject::connect(socket.get(), &QUdpSocket::readyRead, [this] { ReadPendingDatagrams(); });
  FSocket = std::move(socket);
}

uint16_t TUDPServer::ReadBoundPort() const {
  return FSocket ? FSocket->localPort() : 0;
}

void TUDPServer::SendTo(const TPeerAddress& peer, std::span<const uint8_t> data) {
  if (!FSocket) throw ESocketError(std::string_view("The UDP server is not active"));
  QHostAddress address;
  if (!address.setAddress(QString::fromStdString(peer.Address)))
    throw ESocketError("Invalid address \"" + peer.Address + "\"");
  QByteArray bytes(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
  if (FSocket->writeDatagram(bytes, address, peer.Port) != bytes.size())
    throw ESocketError("Could not send to " + peer.Address + ":" + std::to_string(peer.Port) + ": " +
                       Utf8(FSocket->errorString()));
}

void TUDPServer::ReadPendingDatagrams() {
  ++FReadDepth;
  // One datagram per readiness: its read turns the socket's notifier back on, and the socket
  // stays readable while more wait, so each further one comes on the next turn of the event
  // loop. Asking whether one is pending cost a peek before and after every datagram. It is read
  // into room for the largest datagram there is, made once, so that its size need not be asked
  // first. The handler of an earlier call may have deactivated the server.
  QHostAddress sender;
  quint16 senderPort = 0;
  qint64 size = -1;
  if (FSocket) {
    if (!FReceiveBuffer) FReceiveBuffer = std::make_unique<uint8_t[]>(kMaxDatagramSize);
    size = FSocket->readDatagram(reinterpret_cast<char*>(FReceiveBuffer.get()), kMaxDatagramSize, &sender,
                                 &senderPort);
  }
  if (size >= 0) {
    TBytes data(FReceiveBuffer.get(), FReceiveBuffer.get() + size);
    TPeerAddress peer = PeerOf(sender, senderPort);
    try {
      if (OnUDPRead) OnUDPRead(data, peer);
    } catch (...) {
      if (OnException) {
        try {
          OnException(std::current_exception());
        } catch (...) {
          std::cerr << "UDP server: the exception handler failed" << std::endl;
        }
      } else {
        try {
          throw;
        } catch (const std::exception& e) {
          std::cerr << "UDP server: " << e.what() << std::endl;
        } catch (...) {
          std::cerr << "UDP server: unknown failure" << std::endl;
        }
      }
    }
  }
  // Deleted once control is back in the event loop, after the signal has returned.
  if (--FReadDepth == 0) {
    for (std::unique_ptr<QUdpSocket>& socket : FRetired) socket.release()->deleteLater();
    FRetired.clear();
  }
}

// ---------------------------------------------------------------------------------------------
// TTCPClient

TTCPClient::TTCPClient() = default;

TTCPClient::~TTCPClient() {
  Disconnect();
}

std::string TTCPClient::PeerText() const {
  return ToUtf8(FHost) + ":" + std::to_string(FPort);
}

void TTCPClient::Connect() {
  Disconnect();
  auto socket = std::make_unique<QTcpSocket>();
  socket->connectToHost(QString::fromStdU16String(FHost), FPort);
  if (socket->waitForConnected(QtTimeout(FConnectTimeout))) {
    FSocket = std::move(socket);
    return;
  }
  QAbstractSocket::SocketError error = socket->error();
  std::string reason = Utf8(socket->errorString());
  socket->abort();
  if (error == QAbstractSocket::RemoteHostClosedError)
    throw EConnClosedGracefully("Connection to " + PeerText() + " closed gracefully while connecting");
  if (error == QAbstractSocket::SocketTimeoutError)
    throw ESocketTimeout("Connecting to " + PeerText() + " timed out");
  throw ESocketError("Could not connect to " + PeerText() + ": " + reason);
}

bool TTCPClient::Connected() const {
  return FSocket != nullptr && FSocket->state() == QAbstractSocket::ConnectedState;
}

void TTCPClient::Disconnect() {
  if (!FSocket) return;
  if (FSocket->state() == QAbstractSocket::ConnectedState) {
    FSocket->disconnectFromHost();  // sends what is still buffered, then closes
    if (FSocket->state() != QAbstractSocket::UnconnectedState)
      FSocket->waitForDisconnected(QtTimeout(FWriteTimeout));
  }
  FSocket->abort();
  FSocket.reset();
}

void TTCPClient::ClearInputBuffer() {
  if (FSocket) FSocket->readAll();
}

QTcpSocket& TTCPClient::Socket() {
  if (!FSocket) throw ESocketError("Not connected to " + PeerText());
  return *FSocket;
}

void TTCPClient::Write(std::span<const uint8_t> data) {
  QTcpSocket& socket = Socket();
  if (socket.state() != QAbstractSocket::ConnectedState)
    throw EConnClosedGracefully("Connection to " + PeerText() + " closed gracefully");
  if (socket.write(reinterpret_cast<const char*>(data.data()), static_cast<qint64>(data.size())) !=
      static_cast<qint64>(data.size()))
    throw ESocketError("Could not write to " + PeerText() + ": " + Utf8(socket.errorString()));
  while (socket.bytesToWrite() > 0) {
    if (!socket.waitForBytesWritten(QtTimeout(FWriteTimeout))) {
      if (socket.error() == QAbstractSocket::SocketTimeoutError)
        throw ESocketTimeout("Writing to " + PeerText() + " timed out");
      throw ESocketError("Could not write to " + PeerText() + ": " + Utf8(socket.errorString()));
    }
  }
}

void TTCPClient::WaitForBytes(size_t count) {
  QTcpSocket& socket = Socket();
  while (static_cast<size_t>(socket.bytesAvailable()) < count) {
    if (socket.state() != QAbstractSocket::ConnectedState ||
        !socket.waitForReadyRead(QtTimeout(FReadTimeout))) {
      if (static_cast<size_t>(socket.bytesAvailable()) >= count) return;
      if (socket.state() != QAbstractSocket::ConnectedState ||
          socket.error() == QAbstractSocket::RemoteHostClosedError)
        throw EConnClosedGracefully("Connection to " + PeerText() +
                                    " closed gracefully before the reply was complete");
      if (socket.error() == QAbstractSocket::SocketTimeoutError)
        throw ESocketTimeout("Reading from " + PeerText() + " timed out");
      throw ESocketError("Could not read from " + PeerText() + ": " + Utf8(socket.errorString()));
    }
  }
}

TBytes TTCPClient::ReadBytes(size_t count) {
  WaitForBytes(count);
  TBytes bytes(count);
  if (count > 0 && Socket().read(reinterpret_cast<char*>(bytes.data()), static_cast<qint64>(count)) !=
                       static_cast<qint64>(count))
    throw ESocketError("Could not read from " + PeerText());
  return bytes;
}

int32_t TTCPClient::ReadInt32() {
  TBytes bytes = ReadBytes(4);
  uint32_t value =
      (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  return static_cast<int32_t>(value);
}

TBytes TTCPClient::ReadUntilClose(size_t limit) {
  QTcpSocket& socket = Socket();
  TBytes bytes;
  for (;;) {
    qint64 available = socket.bytesAvailable();
    if (available > 0) {
      if (static_cast<uint64_t>(available) > limit - bytes.size())
        throw ESocketError("The reply from " + PeerText() + " is longer than " + std::to_string(limit) +
                           " bytes");
      size_t at = bytes.size();
      bytes.resize(at + static_cast<size_t>(available));
      socket.read(reinterpret_cast<char*>(bytes.data() + at), available);
      continue;
    }
    if (socket.state() != QAbstractSocket::ConnectedState) return bytes;
    if (!socket.waitForReadyRead(QtTimeout(FReadTimeout))) {
      if (socket.bytesAvailable() > 0) continue;
      if (socket.state() != QAbstractSocket::ConnectedState ||
          socket.error() == QAbstractSocket::RemoteHostClosedError)
        return bytes;
      if (socket.error() == QAbstractSocket::SocketTimeoutError)
        throw ESocketTimeout("Reading from " + PeerText() + " timed out");
      throw ESocketError("Could not read from " + PeerText() + ": " + Utf8(socket.errorString()));
    }
  }
}

TBytes TTCPClient::ReadLengthPrefixed(size_t limit) {
  int32_t length = ReadInt32();
  if (length < 0) return ReadUntilClose(limit);
  if (static_cast<uint64_t>(length) > limit)
    throw ESocketError("The reply from " + PeerText() + " announces " + std::to_string(length) +
                       " bytes, more than the limit of " + std::to_string(limit));
  return ReadBytes(static_cast<size_t>(length));
}

}  // namespace kdb
