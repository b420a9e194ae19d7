export { Client, DEFAULT_BASE, type ClientOptions, type RemoteHost, type FetchLike } from "./client.js";
export { HttpError, failureMessage } from "./errors.js";
export { type Clock, systemClock } from "./clock.js";
export { type ChangeSocket, type Frame, type SocketState, type LiveNews, ChangeStream } from "./live.js";
export { type LiveState, QueryCache } from "./query_cache.js";
export { tagsOfChange, projectTag, recordTag, type ChangeEvent } from "./tags.js";
export { urlSignature, signLocal } from "./sign.js";
export { remoteId, stripRemote } from "./remote.js";
export {
  RemoteSocket,
  SocketUnavailable,
  socketUrl,
  encodeBinary,
  decodeBinary,
  type WebSocketLike,
  type SocketOptions,
  type Session,
} from "./socket.js";
export {
  addressRule,
  barredWhen,
  hostRuleEnforced,
  hostScope,
  unencryptedNote,
  DEFAULT_TAILNET_DOMAIN,
  type HostScope,
} from "./host_rule.js";
