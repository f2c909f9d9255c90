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
}
