// Types of the Kestrovan service client (kestrovan.js).

/** The service's ports, in the order in which it takes them. */
export declare const DefaultPorts: readonly number[];

/** Versions this client was written against: the session's default minimum versions. */
export declare const ClientFor: Readonly<{ serverVersion: string; libVersion: string }>;

/** The codes the service answers in "result" instead of a value, by name. */
export declare const ResultNames: Readonly<Record<number, string>>;

/** Failures that happen before or around the service's answer (negative codes). */
export declare const ClientFailures: Readonly<{
  unreachable: -1;
  timeout: -2;
  loopbackDenied: -3;
  noAnswer: -4;
  badReply: -5;
  released: -6;
}>;

/** What a page tells a user whose browser keeps the site from reaching this computer. */
export declare const LoopbackDeniedMessage: string;

/** The name of a code: the service's, the client's, or a generic one for other codes. */
export declare function codeName(code: number): string;

/** Every failure of the client. */
export declare class KestrovanError extends Error {
  constructor(code: number, message: string, options?: { reply?: Reply | null | undefined; cause?: unknown });
  readonly name: "KestrovanError";
  /** The service's code (61001 …) or the client's own (negative). */
  readonly code: number;
  /** The code's name, for example "adapter path refused" for 61009. */
  readonly codeName: string;
  /** The decoded reply, when the service answered. */
  readonly reply: Reply | null;
}

/** A decoded reply: every key of the service's answer with its text. */
export type Reply = Record<string, string>;

declare const marked: unique symbol;
/** A parameter value with flags, made by encrypted() or hidden(). */
export interface MarkedValue {
  readonly [marked]: true;
  readonly value: string;
  readonly encrypt: boolean;
  readonly hide: boolean;
}

/** A parameter value: text, a number or a flag (sent as text), or a marked value. */
export type ParameterValue = string | number | boolean | MarkedValue | null | undefined;
export type Parameters = Record<string, ParameterValue>;

/** A parameter value sent encrypted with the session's share secret. */
export declare function encrypted(value: string | number | MarkedValue): MarkedValue;
/** A parameter value that the service writes to its log only as asterisks. */
export declare function hidden(value: string | number | MarkedValue): MarkedValue;
/** A fresh share secret: 32 random letters and digits. */
export declare function newShareSecret(): string;

export interface CallOptions {
  /** Milliseconds to wait for this answer (default: the session's time-out). */
  timeout?: number | undefined;
}

export interface OpenOptions {
  /** "127.0.0.1" (default) or "localhost". */
  host?: string | undefined;
  /** Ports to try in order (default DefaultPorts). */
  ports?: readonly number[] | undefined;
  /** Milliseconds to wait for each answer (default 30000). */
  timeout?: number | undefined;
  /** Lowest service version the page accepts (default ClientFor.serverVersion). */
  minServerVersion?: string | undefined;
  /** Lowest adapter version the page accepts (default ClientFor.libVersion). */
  minLibVersion?: string | undefined;
  /** The adapter by path id; without it libDir and comName name it. */
  pathId?: string | undefined;
  /** Default "Tarvik". */
  libDir?: string | undefined;
  /** Default "PelHCAATLAdapter". */
  comName?: string | undefined;
  /** The installer whose version file the service reads into installerVersion. */
  installerName?: string | undefined;
  /** A session that a plain release leaves open (only a forced one ends it). */
  browserMode?: boolean | undefined;
  /** The share secret for encrypted values (default: a fresh random one). */
  shareSecret?: string | undefined;
  /** Node.js only: the origin to present (browsers send their own). */
  origin?: string | undefined;
}

export declare function openSession(options?: OpenOptions): Promise<KestrovanSession>;

/** One open session of the service. */
export declare class KestrovanSession {
  private constructor();
  /** Where the session was opened, for example "https://127.0.0.1:56452/". */
  readonly address: string;
  readonly id: string;
  readonly serverVersion: string;
  readonly libVersion: string;
  /** Only when the session was opened with installerName. */
  readonly installerVersion: string | null;
  readonly browserMode: boolean;
  readonly released: boolean;

  /** Sends the parameters with this session's id; resolves to the whole decoded reply. */
  request(params: Parameters, options?: CallOptions): Promise<Reply>;
  /** Calls a function with named parameters; resolves to its answer text. */
  call(functionName: string, params?: Parameters, options?: CallOptions): Promise<string>;
  /** The echo on the open session. */
  echo(options?: CallOptions): Promise<{ serverVersion: string; libVersion: string }>;
  /** Leaves a value for pages whose origin is in `domains`, kept `minutes` after the last read (0: no end). */
  setValue(channel: string, value: string | MarkedValue,
           options: CallOptions & { domains: string; minutes?: number | undefined }): Promise<void>;
  /** The value of a channel; the empty text when there is none for this page or it expired. */
  getValue(channel: string, options?: CallOptions): Promise<string>;
  /** Releases the session; a browser-mode session needs force. */
  release(options?: CallOptions & { force?: boolean | undefined }): Promise<void>;
}
