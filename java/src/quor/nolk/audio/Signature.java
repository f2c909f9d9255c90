package quor.nolk.audio;

import java.util.List;

/**
 * The spectral peaks of some audio, sorted by frame then band. Analysis frames are 4096 samples
 * taken every 2048 samples; a band is eight FFT bins.
 */
public record Signature(long frameCount, long bandMask, List<Peak> peaks) {
    /** One peak: the analysis frame and the band (0 to 58). */
    public record Peak(long frame, int band) {}

    /** Parses a signature stream as the native calls return it. */
    public static Signature parse(byte[] stream) {
        return Streams.signature(stream);
    }

    /** The signature stream of this signature: the bytes that {@link #parse} reads. */
    public byte[] toBytes() {
        return Streams.signatureBytes(this);
    }
}
