package quor.nolk.audio;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.Arrays;
import java.util.Objects;

/**
 * A signature and the bins of its peaks, from one analysis ({@link NolkAudio#fineSignature}):
 * what an {@link Index} needs to find the reference through its candidate index
 * ({@link Index#addFineSignature}) and what a stored query needs to be searched that way
 * ({@link Index#matchSignature(FineSignature, boolean)}).
 *
 * @param signatureStream the signature stream, exactly as {@link NolkAudio#signature} gives it
 * @param bins the bins stream: u32 big-endian peak count, then one u16 big-endian FFT bin per
 *     peak in the signature's order (bin / 8 is the peak's band)
 */
public record FineSignature(byte[] signatureStream, byte[] bins) {
    public FineSignature {
        Objects.requireNonNull(signatureStream, "signatureStream");
        Objects.requireNonNull(bins, "bins");
        signatureStream = signatureStream.clone();
        bins = bins.clone();
    }

    /** The signature stream (a copy). */
    @Override
    public byte[] signatureStream() {
        return signatureStream.clone();
    }

    /** The bins stream (a copy). */
    @Override
    public byte[] bins() {
        return bins.clone();
    }

    /** The signature, parsed. */
    public Signature signature() {
        return Signature.parse(signatureStream);
    }

    /**
     * The bin of every peak, in the signature's order; a stream whose length disagrees with its
     * count is refused.
     */
    public int[] binArray() {
        if (bins.length < 4) {
            throw new IllegalArgumentException("bins stream shorter than its header");
        }
        ByteBuffer b = ByteBuffer.wrap(bins).order(ByteOrder.BIG_ENDIAN);
        long count = Integer.toUnsignedLong(b.getInt(0));
        if (bins.length != 4 + 2 * count) {
            throw new IllegalArgumentException("bins stream is " + bins.length + " bytes, its count says " + (4 + 2 * count));
        }
        int[] out = new int[(int) count];
        for (int i = 0; i < out.length; ++i) {
            out[i] = Short.toUnsignedInt(b.getShort(4 + 2 * i));
        }
        return out;
    }

    @Override
    public boolean equals(Object o) {
        return o instanceof FineSignature f && Arrays.equals(signatureStream, f.signatureStream)
                && Arrays.equals(bins, f.bins);
    }

    @Override
    public int hashCode() {
        return 31 * Arrays.hashCode(signatureStream) + Arrays.hashCode(bins);
    }

    @Override
    public String toString() {
        return "FineSignature[" + signatureStream.length + " bytes of signature, " + bins.length + " bytes of bins]";
    }
}
