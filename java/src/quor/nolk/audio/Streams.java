package quor.nolk.audio;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.ArrayList;
import java.util.List;

/** Parsers of the library's output streams; each checks the length against its counts. */
final class Streams {
    private Streams() {}

    private static ByteBuffer view(byte[] stream, int header, String what) {
        if (stream == null || stream.length < header) {
            throw new IllegalArgumentException(what + " stream shorter than its header");
        }
        return ByteBuffer.wrap(stream).order(ByteOrder.BIG_ENDIAN);
    }

    private static void expectLength(byte[] stream, long expected, String what) {
        if (stream.length != expected) {
            throw new IllegalArgumentException(
                    what + " stream is " + stream.length + " bytes, its counts say " + expected);
        }
    }

    static DecodedAudio decoded(byte[] stream) {
        ByteBuffer b = view(stream, 16, "decoded-audio");
        int rate = b.getInt(0);
        int channels = Short.toUnsignedInt(b.getShort(4));
        int bits = Short.toUnsignedInt(b.getShort(6));
        long frames = Integer.toUnsignedLong(b.getInt(8));
        long samples = Integer.toUnsignedLong(b.getInt(12));
        expectLength(stream, 16 + 4 * samples, "decoded-audio");
        int[] s = new int[(int) samples];
        ByteBuffer le = ByteBuffer.wrap(stream, 16, stream.length - 16).order(ByteOrder.LITTLE_ENDIAN);
        le.asIntBuffer().get(s);
        return new DecodedAudio(Integer.toUnsignedLong(rate), channels, bits, frames, s);
    }

    static Signature signature(byte[] stream) {
        ByteBuffer b = view(stream, 16, "signature");
        long frames = Integer.toUnsignedLong(b.getInt(0));
        long count = Integer.toUnsignedLong(b.getInt(4));
        long mask = b.getLong(8);
        expectLength(stream, 16 + 6 * count, "signature");
        List<Signature.Peak> peaks = new ArrayList<>((int) count);
        for (int i = 0; i < count; ++i) {
            int at = 16 + 6 * i;
            peaks.add(new Signature.Peak(Integer.toUnsignedLong(b.getInt(at)), Short.toUnsignedInt(b.getShort(at + 4))));
        }
        return new Signature(frames, mask, List.copyOf(peaks));
    }

    static byte[] signatureBytes(Signature s) {
        ByteBuffer b = ByteBuffer.allocate(Math.toIntExact(16 + 6L * s.peaks().size())).order(ByteOrder.BIG_ENDIAN);
        b.putInt((int) s.frameCount()).putInt(s.peaks().size()).putLong(s.bandMask());
        for (Signature.Peak p : s.peaks()) {
            b.putInt((int) p.frame()).putShort((short) p.band());
        }
        return b.array();
    }

    static Matches matches(byte[] stream) {
        ByteBuffer b = view(stream, 12, "match");
        long frames = Integer.toUnsignedLong(b.getInt(0));
        long peaks = Integer.toUnsignedLong(b.getInt(4));
        long count = Integer.toUnsignedLong(b.getInt(8));
        expectLength(stream, 12 + 20 * count, "match");
        List<Matches.Match> list = new ArrayList<>((int) count);
        for (int i = 0; i < count; ++i) {
            int at = 12 + 20 * i;
            list.add(new Matches.Match(Integer.toUnsignedLong(b.getInt(at)), b.getLong(at + 4),
                    Integer.toUnsignedLong(b.getInt(at + 12)), Integer.toUnsignedLong(b.getInt(at + 16))));
        }
        return new Matches(frames, peaks, List.copyOf(list));
    }

    // The engine's streams step by the header and record sizes they give (a later version may
    // append fields); version 1's sizes are the least a stream may give.
    private static int[] sized(ByteBuffer b, byte[] stream, int header, int record, int countAt, String what) {
        int headerSize = b.getInt(4);
        int recordSize = b.getInt(8);
        long count = Integer.toUnsignedLong(b.getInt(countAt));
        if (headerSize < header || recordSize < record) {
            throw new IllegalArgumentException(what + " stream with a header of " + headerSize + " and records of "
                    + recordSize + " bytes");
        }
        expectLength(stream, headerSize + (long) recordSize * count, what);
        return new int[] {headerSize, recordSize, (int) count};
    }

    static SpeedMatches identify(byte[] stream) {
        ByteBuffer b = view(stream, 56, "identify");
        if (b.getInt(0) != 2) {
            throw new IllegalArgumentException("identify stream of version " + b.getInt(0) + ", not 2");
        }
        int[] s = sized(b, stream, 56, 52, 52, "identify");
        long frames = Integer.toUnsignedLong(b.getInt(12));
        long peaks = Integer.toUnsignedLong(b.getInt(16));
        int tries = b.getInt(20);
        List<SpeedMatches.Match> list = new ArrayList<>(s[2]);
        for (int i = 0; i < s[2]; ++i) {
            int at = s[0] + s[1] * i;
            list.add(new SpeedMatches.Match(Integer.toUnsignedLong(b.getInt(at)), b.getLong(at + 8),
                    Integer.toUnsignedLong(b.getInt(at + 4)), Integer.toUnsignedLong(b.getInt(at + 16)), b.getDouble(at + 40),
                    Integer.toUnsignedLong(b.getInt(at + 20)), Integer.toUnsignedLong(b.getInt(at + 24)), b.getDouble(at + 32),
                    Integer.toUnsignedLong(b.getInt(at + 48))));
        }
        return new SpeedMatches(frames, peaks, tries, List.copyOf(list));
    }

    /** The segments of a segment stream; a stream whose status says the library stopped throws. */
    static List<Timeline.Segment> segments(byte[] stream, String operation) {
        ByteBuffer b = view(stream, 40, "segment");
        int[] s = sized(b, stream, 40, 48, 36, "segment");
        int status = b.getInt(12);
        if (status != 0) {
            throw new NolkAudioException(operation, status);
        }
        List<Timeline.Segment> list = new ArrayList<>(s[2]);
        for (int i = 0; i < s[2]; ++i) {
            int at = s[0] + s[1] * i;
            list.add(new Timeline.Segment(b.getInt(at) != 0, Integer.toUnsignedLong(b.getInt(at + 4)), b.getLong(at + 8),
                    b.getLong(at + 16), b.getLong(at + 24), b.getDouble(at + 32), b.getLong(at + 40)));
        }
        return List.copyOf(list);
    }
}
