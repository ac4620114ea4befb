// Payloads: a big-endian 16-bit operation code followed by parameter records,
// each a big-endian 16-bit length and that many bytes. Integers are
// big-endian, floats little-endian, exactly as the C++ and Python sides write them.
import { ProtocolError } from "./errors.js";

export const MAX_PARAM_SIZE = 65535;
const encoder = new TextEncoder();
const decoder = new TextDecoder();

export class Payload {
  constructor(
    readonly opCode: number,
    readonly parameters: Uint8Array = new Uint8Array(0),
  ) {}

  serialize(): Uint8Array {
    const out = new Uint8Array(2 + this.parameters.length);
    out[0] = (this.opCode >> 8) & 0xff;
    out[1] = this.opCode & 0xff;
    out.set(this.parameters, 2);
    return out;
  }

  static deserialize(bytes: Uint8Array): Payload {
    if (bytes.length < 2) throw new ProtocolError("Data too small to be a valid payload.");
    return new Payload((bytes[0]! << 8) | bytes[1]!, bytes.slice(2));
  }
}

function fixed(width: number, write: (view: DataView) => void): Uint8Array {
  const out = new Uint8Array(width);
  write(new DataView(out.buffer));
  return out;
}

export class PayloadBuilder {
  private chunks: Uint8Array[] = [];
  private size = 0;

  constructor(readonly opCode: number) {}

  addBytes(value: Uint8Array): this {
    if (value.length > MAX_PARAM_SIZE) {
      throw new RangeError("Parameter size exceeds maximum of 65535 bytes.");
    }
    this.chunks.push(new Uint8Array([value.length >> 8, value.length & 0xff]), value.slice());
    this.size += 2 + value.length;
    return this;
  }
  /** Text as its UTF-8 bytes. */
  addString(value: string): this { return this.addBytes(encoder.encode(value)); }
  addBool(value: boolean): this { return this.addBytes(new Uint8Array([value ? 1 : 0])); }
  addUint8(value: number): this { return this.addBytes(fixed(1, (v) => v.setUint8(0, value))); }
  addInt8(value: number): this { return this.addBytes(fixed(1, (v) => v.setInt8(0, value))); }
  addUint16(value: number): this { return this.addBytes(fixed(2, (v) => v.setUint16(0, value))); }
  addInt16(value: number): this { return this.addBytes(fixed(2, (v) => v.setInt16(0, value))); }
  addUint32(value: number): this { return this.addBytes(fixed(4, (v) => v.setUint32(0, value))); }
  addInt32(value: number): this { return this.addBytes(fixed(4, (v) => v.setInt32(0, value))); }
  addUint64(value: bigint | number): this { return this.addBytes(fixed(8, (v) => v.setBigUint64(0, BigInt(value)))); }
  addInt64(value: bigint | number): this { return this.addBytes(fixed(8, (v) => v.setBigInt64(0, BigInt(value)))); }
  addFloat(value: number): this { return this.addBytes(fixed(4, (v) => v.setFloat32(0, value, true))); }
  addDouble(value: number): this { return this.addBytes(fixed(8, (v) => v.setFloat64(0, value, true))); }

  /** The payload so far; the builder keeps its op code and starts empty again. */
  build(): Payload {
    const parameters = new Uint8Array(this.size);
    let at = 0;
    for (const chunk of this.chunks) {
      parameters.set(chunk, at);
      at += chunk.length;
    }
    this.chunks = [];
    this.size = 0;
    return new Payload(this.opCode, parameters);
  }
}

export class PayloadReader {
  private cursor = 0;
  private readonly data: Uint8Array;

  constructor(payload: Payload) {
    this.data = payload.parameters;
  }

  get position(): number { return this.cursor; }
  hasMore(): boolean { return this.cursor < this.data.length; }

  peekNextParamSize(): number {
    if (this.cursor + 2 > this.data.length) {
      throw new ProtocolError("Invalid payload data: not enough data to read parameter length.");
    }
    return (this.data[this.cursor]! << 8) | this.data[this.cursor + 1]!;
  }

  readBytes(): Uint8Array {
    if (this.cursor + 2 > this.data.length) {
      throw new ProtocolError("Invalid payload data: not enough data for parameter length.");
    }
    const length = (this.data[this.cursor]! << 8) | this.data[this.cursor + 1]!;
    this.cursor += 2;
    if (this.cursor + length > this.data.length) {
      this.cursor = this.data.length;
      throw new ProtocolError("Invalid payload data: not enough data for parameter content.");
    }
    const out = this.data.slice(this.cursor, this.cursor + length);
    this.cursor += length;
    return out;
  }

  /** The remaining parameter bytes, records and all, without moving the cursor. */
  rest(): Uint8Array { return this.data.slice(this.cursor); }

  readString(): string { return decoder.decode(this.readBytes()); }
  readBool(): boolean { return (this.fixed(1).getUint8(0) & 1) === 1; }
  readUint8(): number { return this.fixed(1).getUint8(0); }
  readInt8(): number { return this.fixed(1).getInt8(0); }
  readUint16(): number { return this.fixed(2).getUint16(0); }
  readInt16(): number { return this.fixed(2).getInt16(0); }
  readUint32(): number { return this.fixed(4).getUint32(0); }
  readInt32(): number { return this.fixed(4).getInt32(0); }
  readUint64(): bigint { return this.fixed(8).getBigUint64(0); }
  readInt64(): bigint { return this.fixed(8).getBigInt64(0); }
  readFloat(): number { return this.fixed(4).getFloat32(0, true); }
  readDouble(): number { return this.fixed(8).getFloat64(0, true); }

  private fixed(width: number): DataView {
    const bytes = this.readBytes();
    if (bytes.length !== width) {
      throw new ProtocolError("Invalid payload data: parameter size mismatch for the requested type.");
    }
    return new DataView(bytes.buffer, bytes.byteOffset, width);
  }
}
